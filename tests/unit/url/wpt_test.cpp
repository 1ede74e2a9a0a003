// The Web Platform Tests' URL data, each file as one table. setters_tests.json is not run:
// the URL record here has no setters.
#include <map>

#include <gtest/gtest.h>
#include <unicode/uvernum.h>

#include "platform/url/url.h"
#include "tests/unit/url/test_data.h"

namespace korvi::url_test {
namespace {

std::string no_skip(const nlohmann::json&) { return {}; }

// Inputs whose expected host needs IDNA data or rules that this ICU lacks, with the reason.
std::map<std::string, std::string> idna_data_differences() {
  std::map<std::string, std::string> skips;
  const nlohmann::json table = load_table(KORVI_URL_IDNA_DIFFERENCES);
  if (!table.is_object()) return skips;
  for (const nlohmann::json& group : table.at("groups")) {
    if (group.contains("below_icu") && U_ICU_VERSION_MAJOR_NUM >= group["below_icu"].get<int>()) continue;
    for (const nlohmann::json& input : group.at("inputs")) {
      skips[input.get<std::string>()] = group.at("reason").get<std::string>();
    }
  }
  return skips;
}

// Skips an IDNA entry only when this ICU is known to differ on it.
auto idna_skip() {
  return [skips = idna_data_differences()](const nlohmann::json& entry) -> std::string {
    if (entry.at("input") == "") return "empty input cannot be tested through a URL";
    const auto it = skips.find(entry.at("input").get<std::string>());
    return it == skips.end() ? std::string() : it->second + " (ICU " U_ICU_VERSION ")";
  };
}

TEST(WptUrlData, DataDirectoryIsPresent) {
  ASSERT_TRUE(std::filesystem::is_directory(wpt_dir()))
      << "the Web Platform Tests' URL data is missing: " << wpt_dir();
}

TEST(WptUrlData, EveryUrlTestDataEntryParsesSerialisesAndHasItsOrigin) {
  const nlohmann::json table = load_table(wpt_dir() / "urltestdata.json");
  const Tally tally = run_table("urltestdata.json", table, check_url_entry, no_skip);
  EXPECT_GT(tally.passed, 0);
}

TEST(WptUrlData, EveryToAsciiEntryGivesItsHost) {
  const nlohmann::json table = load_table(wpt_dir() / "toascii.json");
  const Tally tally = run_table("toascii.json", table, check_host_entry, idna_skip());
  EXPECT_GT(tally.passed, 0);
}

TEST(WptUrlData, EveryIdnaTestV2EntryGivesItsHost) {
  const nlohmann::json table = load_table(wpt_dir() / "IdnaTestV2.json");
  const Tally tally = run_table("IdnaTestV2.json", table, check_host_entry, idna_skip());
  EXPECT_GT(tally.passed, 0);
}

}  // namespace
}  // namespace korvi::url_test
