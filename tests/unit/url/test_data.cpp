#include "tests/unit/url/test_data.h"

#include <fstream>
#include <sstream>

#include "platform/url/url.h"

namespace korvi::url_test {

namespace url = korvi::platform::url;

namespace {

int hex4(const std::string& text, std::size_t at) {
  if (at + 4 > text.size()) return -1;
  int value = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = text[i];
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// JSON allows "\ud900" on its own; the JSON reader does not, and a browser would hand the
// URL parser U+FFFD in its place anyway.
std::string replace_lone_surrogates(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out += text[i++];
      continue;
    }
    if (text[i + 1] != 'u') {
      out.append(text, i, 2);
      i += 2;
      continue;
    }
    const int unit = hex4(text, i + 2);
    const bool high = unit >= 0xD800 && unit <= 0xDBFF;
    const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
    if (high && text.compare(i + 6, 2, "\\u") == 0) {
      const int next = hex4(text, i + 8);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        out.append(text, i, 12);
        i += 12;
        continue;
      }
    }
    if (high || low) out += "\\ufffd";
    else out.append(text, i, 6);
    i += 6;
  }
  return out;
}

std::string text_or_null(const nlohmann::json& value) {
  return value.is_string() ? value.get<std::string>() : std::string("null");
}

void expect_field(std::vector<std::string>& problems, const char* field, const std::string& actual,
                  const std::string& expected) {
  if (actual != expected) {
    problems.push_back(std::string(field) + ": got \"" + actual + "\", expected \"" + expected + "\"");
  }
}

}  // namespace

std::filesystem::path wpt_dir() { return std::filesystem::path(KORVI_WPT_URL_DIR); }

nlohmann::json load_table(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "URL test data missing: " << path
                  << " (the Web Platform Tests' URL data belongs in tests/data/wpt-url)";
    return nullptr;
  }
  std::ostringstream text;
  text << in.rdbuf();
  nlohmann::json table = nlohmann::json::parse(replace_lone_surrogates(text.str()), nullptr, false);
  if (table.is_discarded() || !(table.is_array() || table.is_object())) {
    ADD_FAILURE() << "URL test data is not JSON: " << path;
    return nullptr;
  }
  return table;
}

std::vector<std::string> check_url_entry(const nlohmann::json& entry) {
  std::vector<std::string> problems;
  const std::string input = entry.at("input").get<std::string>();
  const bool expect_failure = entry.value("failure", false);

  // As the URL constructor does: the base is parsed first and its failure fails the call.
  std::optional<url::Url> base;
  if (entry.contains("base") && entry["base"].is_string()) {
    auto parsed_base = url::parse(entry["base"].get<std::string>());
    if (!parsed_base) {
      if (!expect_failure) problems.push_back("base failed to parse: " + parsed_base.error());
      return problems;
    }
    base = std::move(*parsed_base);
  }
  const auto parsed = base ? url::parse(input, *base) : url::parse(input);
  if (expect_failure) {
    if (parsed) problems.push_back("parsed as \"" + parsed->href() + "\", expected a failure");
    return problems;
  }
  if (!parsed) {
    problems.push_back("failed to parse: " + parsed.error());
    return problems;
  }
  const url::Url& u = *parsed;
  expect_field(problems, "href", u.href(), entry.at("href"));
  expect_field(problems, "protocol", u.protocol(), entry.at("protocol"));
  expect_field(problems, "username", u.username(), entry.at("username"));
  expect_field(problems, "password", u.password(), entry.at("password"));
  expect_field(problems, "host", u.host(), entry.at("host"));
  expect_field(problems, "hostname", u.hostname(), entry.at("hostname"));
  expect_field(problems, "port", u.port(), entry.at("port"));
  expect_field(problems, "pathname", u.pathname(), entry.at("pathname"));
  expect_field(problems, "search", u.search(), entry.at("search"));
  expect_field(problems, "hash", u.hash(), entry.at("hash"));
  if (entry.contains("origin")) expect_field(problems, "origin", u.origin().serialize(), entry["origin"]);
  return problems;
}

std::vector<std::string> check_host_entry(const nlohmann::json& entry) {
  std::vector<std::string> problems;
  const std::string input = entry.at("input").get<std::string>();
  const auto parsed = url::parse("https://" + input + "/x");
  if (entry.at("output").is_null()) {
    if (parsed) problems.push_back("parsed with host \"" + parsed->host() + "\", expected a failure");
    return problems;
  }
  if (!parsed) {
    problems.push_back("failed to parse: " + parsed.error());
    return problems;
  }
  const std::string output = text_or_null(entry["output"]);
  expect_field(problems, "host", parsed->host(), output);
  expect_field(problems, "hostname", parsed->hostname(), output);
  expect_field(problems, "pathname", parsed->pathname(), "/x");
  expect_field(problems, "href", parsed->href(), "https://" + output + "/x");
  return problems;
}

}  // namespace korvi::url_test
