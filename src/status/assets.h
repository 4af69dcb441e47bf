// SPDX-License-Identifier: Apache-2.0
// The status page's files, built into the program from the repository (src/status/page/) and from the
// chart library's Debian package; each returns the file's bytes.
#pragma once

#include <string_view>

namespace orvo::status::assets {

std::string_view index_html();
std::string_view status_js();
std::string_view status_css();
std::string_view icon_svg();
std::string_view chart_js();  // Chart.js, from libjs-chart.js

}  // namespace orvo::status::assets
