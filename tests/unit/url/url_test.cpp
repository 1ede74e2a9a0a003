#include "platform/url/url.h"

#include <algorithm>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "tests/unit/url/test_data.h"

namespace korvi::platform::url {
namespace {

std::string no_skip(const nlohmann::json&) { return {}; }

TEST(UrlExtraCases, EveryCasePasses) {
  const nlohmann::json table = url_test::load_table(KORVI_URL_EXTRA_CASES);
  const url_test::Tally tally = url_test::run_table("extra_cases.json", table, url_test::check_url_entry, no_skip);
  EXPECT_GT(tally.passed, 0);
}

// Parsing a URL's href again gives the same href, for every URL of the shared data.
TEST(Url, HrefParsesBackToItself) {
  const nlohmann::json table = url_test::load_table(url_test::wpt_dir() / "urltestdata.json");
  for (const nlohmann::json& entry : table) {
    if (!entry.is_object() || entry.value("failure", false)) continue;
    const auto first = parse(entry.at("href").get<std::string>());
    ASSERT_TRUE(first.has_value()) << entry.at("href");
    const auto second = parse(first->href());
    ASSERT_TRUE(second.has_value()) << first->href();
    EXPECT_EQ(second->href(), first->href());
    EXPECT_EQ(*second, *first) << first->href();
  }
}

struct HostCase {
  std::string_view input;
  HostKind kind;
  std::string_view serialised;
  std::uint32_t ipv4 = 0;
};

TEST(Url, HostRecordTellsTheKindOfHost) {
  const HostCase cases[] = {
      {"http://example.com/", HostKind::Domain, "example.com"},
      {"http://127.1/", HostKind::Ipv4, "127.0.0.1", 0x7F000001},
      {"http://0x7f.1/", HostKind::Ipv4, "127.0.0.1", 0x7F000001},
      {"http://2130706433/", HostKind::Ipv4, "127.0.0.1", 0x7F000001},
      {"http://[::1]/", HostKind::Ipv6, "[::1]"},
      {"sc://opaque.host/", HostKind::Opaque, "opaque.host"},
      {"file:///etc/hosts", HostKind::Empty, ""},
      {"sc:///path", HostKind::Empty, ""},
  };
  for (const HostCase& c : cases) {
    const auto parsed = parse(c.input);
    ASSERT_TRUE(parsed.has_value()) << c.input;
    ASSERT_TRUE(parsed->host_record().has_value()) << c.input;
    const Host& host = *parsed->host_record();
    EXPECT_EQ(host.kind, c.kind) << c.input;
    EXPECT_EQ(host.serialize(), c.serialised) << c.input;
    if (c.kind == HostKind::Ipv4) {
      EXPECT_EQ(host.ipv4, c.ipv4) << c.input;
    }
  }
  const auto ipv6 = parse("http://[::1]/");
  ASSERT_TRUE(ipv6.has_value());
  EXPECT_EQ(ipv6->host_record()->ipv6, (std::array<std::uint16_t, 8>{0, 0, 0, 0, 0, 0, 0, 1}));
}

TEST(Url, UrlsWithoutAnAuthorityHaveNoHost) {
  for (std::string_view input : {"mailto:a@b", "about:blank", "sc:/path", "javascript:void(0)"}) {
    const auto parsed = parse(input);
    ASSERT_TRUE(parsed.has_value()) << input;
    EXPECT_FALSE(parsed->host_record().has_value()) << input;
  }
}

TEST(Url, IllFormedUtf8IsReadAsTheReplacementCharacter) {
  const auto path = parse(std::string_view("http://h/a\xFF\xC3(b"));
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(path->pathname(), "/a%EF%BF%BD%EF%BF%BD(b");
  // U+FFFD is not allowed in a domain.
  EXPECT_FALSE(parse(std::string_view("http://h\xFF/")).has_value());
  // Nor as a percent-encoded byte that does not form UTF-8.
  EXPECT_FALSE(parse("http://h%FF/").has_value());
}

TEST(Url, EmbeddedNulBytesAreDataNotTheEnd) {
  const auto parsed = parse(std::string_view("http://h/a\0b", 12));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->pathname(), "/a%00b");
  EXPECT_FALSE(parse(std::string_view("http://h\0/", 10)).has_value());
}

TEST(Url, FailuresAreErrorValuesWithAReason) {
  for (std::string_view input : {"", "   ", "no-scheme", "http://", "http://[::1/", "http://h:99999/",
                                 "http://a b/", "http://256.256.256.256/", "http://xn--a.com/"}) {
    const auto parsed = parse(input);
    ASSERT_FALSE(parsed.has_value()) << input;
    EXPECT_FALSE(parsed.error().empty()) << input;
  }
}

TEST(Url, LongInputsParseWithoutTrouble) {
  const std::string long_path = "http://h/" + std::string(1 << 20, 'a');
  const auto parsed = parse(long_path);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->pathname().size(), (1u << 20) + 1);
  const std::string long_host = "http://" + std::string(100000, 'b') + ".example/";
  EXPECT_TRUE(parse(long_host).has_value());
  const std::string long_unicode_label = "http://" + std::string(500, 'b') + "\xC3\xBC.example/";
  EXPECT_TRUE(parse(long_unicode_label).has_value());
  // Past what Punycode can take, the host is refused with a reason.
  const std::string huge_unicode_label = "http://" + std::string(30000, 'b') + "\xC3\xBC.example/";
  const auto huge = parse(huge_unicode_label);
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error(), "international domain label too long");
  const std::string many_dots = "http://" + std::string(5000, '.') + "/";
  EXPECT_TRUE(parse(many_dots).has_value());
  const std::string deep = "http://h/" + [] {
    std::string s;
    for (int i = 0; i < 20000; ++i) s += "../";
    return s;
  }();
  const auto shallow = parse(deep);
  ASSERT_TRUE(shallow.has_value());
  EXPECT_EQ(shallow->pathname(), "/");
}

std::vector<std::string> wpt_inputs() {
  std::vector<std::string> inputs;
  for (const nlohmann::json& entry : url_test::load_table(url_test::wpt_dir() / "urltestdata.json")) {
    if (entry.is_object()) inputs.push_back(entry.at("input").get<std::string>());
  }
  return inputs;
}

// Each input in a heap block of exactly its size, so that a read past the end shows under
// AddressSanitizer.
TEST(Url, ParsesFromExactSizeBuffers) {
  std::size_t parsed = 0;
  for (const std::string& input : wpt_inputs()) {
    auto block = std::make_unique<char[]>(input.size());
    std::copy(input.begin(), input.end(), block.get());
    parsed += parse(std::string_view(block.get(), input.size())).has_value();
  }
  EXPECT_GT(parsed, 0u);
}

// Every prefix of every input, and every input with one byte replaced by a character that
// steers the parser, either fails or gives a URL whose href parses back to itself.
TEST(Url, MutatedInputsFailCleanlyOrRoundTrip) {
  using namespace std::string_view_literals;
  constexpr std::string_view kSteering = "/\\?#@:[].%\x00 \xC3\xFF"sv;
  for (const std::string& input : wpt_inputs()) {
    std::vector<std::string> variants;
    for (std::size_t n = 0; n <= input.size(); ++n) variants.push_back(input.substr(0, n));
    for (std::size_t i = 0; i < input.size(); ++i) {
      for (char c : kSteering) {
        std::string v = input;
        v[i] = c;
        variants.push_back(std::move(v));
      }
    }
    for (const std::string& v : variants) {
      const auto first = parse(v);
      if (!first) continue;
      const auto second = parse(first->href());
      ASSERT_TRUE(second.has_value()) << "input " << v << " gave " << first->href();
      ASSERT_EQ(second->href(), first->href()) << "input " << v;
    }
  }
}

}  // namespace
}  // namespace korvi::platform::url
