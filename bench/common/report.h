// How a bench page hands its figures back to the program that shows it: it loads
// "korvi://localhost/bench-result/" + encodeURIComponent(text) + ".html", a page address
// that every program here serves itself (the ".html" keeps the answer a page, not a
// download).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvi::bench {

// The text of a report, for a request path ("/bench-result/….html") of that form; nothing
// for any other path.
std::optional<std::string> report_in_path(std::string_view path);

}  // namespace korvi::bench
