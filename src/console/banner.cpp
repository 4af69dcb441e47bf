// SPDX-License-Identifier: Apache-2.0
#include "console/console.h"

#include <string>

namespace orvo::console {
namespace {

// The product name in shadowed block letters: two blocks of six rows with a row of spaces between them.
constexpr const char* BANNER_ART =
    "\n"
    "██╗   ██╗   ███████╗   ██╗        ████████╗       ▄▄                    \n"
    "██║   ██║   ██╔════╝   ██║        ╚══██╔══╝      ▄██▄                   \n"
    "██║   ██║   █████╗     ██║           ██║        ▄████▄                  \n"
    "╚██╗ ██╔╝   ██╔══╝     ██║           ██║        ▀████▀                  \n"
    " ╚████╔╝    ███████╗   ███████╗      ██║         ▀██▀                   \n"
    "  ╚═══╝     ╚══════╝   ╚══════╝      ╚═╝          ▀▀                    \n"
    "                                                                          \n"
    "██████╗     █████╗    ███╗   ██╗   ███████╗                            \n"
    "██╔══██╗   ██╔══██╗   ████╗  ██║   ██╔════╝                            \n"
    "██████╔╝   ███████║   ██╔██╗ ██║   █████╗                              \n"
    "██╔══██╗   ██╔══██║   ██║╚██╗██║   ██╔══╝                              \n"
    "██║  ██║   ██║  ██║   ██║ ╚████║   ███████╗                            \n"
    "╚═╝  ╚═╝   ╚═╝  ╚═╝   ╚═╝  ╚═══╝   ╚══════╝                            \n";

}  // namespace

// Puts the whole text together before the single print call, so that the banner leaves as one
// write. It needs init to have run first: styled reads the colour mode that init stores, and until
// then the banner comes out plain.
void print_banner() {
  // The line feeds of the art lie inside the styled text, so one pair of escape codes covers all
  // the rows and the reset follows the last one.
  std::string text = styled(BANNER_ART, Style::GreenBold);
  text += "\n";
  text += styled("    🌟 Quantum-Enhanced Anonymous Consensus Mining", Style::Cyan);
  text += "\n";
  text += styled("    ⚛️  Ember-Lattice • VDF-Secure • Production Ready", Style::Dim);
  text += "\n\n";
  // print bypasses the logger, so the rows carry no time stamp or level.
  print(text);
}

}  // namespace orvo::console
