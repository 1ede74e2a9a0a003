#include "platform/app/download_name.h"

#include <gtest/gtest.h>

#include <string>

namespace korvi::platform {
namespace {

// Whether `text` is whole UTF-8: no character cut anywhere in it.
bool whole_utf8(const std::string& text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || at + length > text.size()) return false;
    for (std::size_t i = 1; i < length; ++i) {
      if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) return false;
    }
    at += length;
  }
  return true;
}

std::string repeated(const std::string& part, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += part;
  return text;
}

// "a.a.a.": a name of many dotted parts.
std::string dotted(int parts) { return repeated("a.", parts); }

TEST(DownloadName, ALongNameIsCutBetweenCharactersAndKeepsItsExtension) {
  const std::string cjk = "报告";  // six bytes, two characters
  const struct {
    const char* what;
    std::string name;
    std::size_t max;
    std::string fitted;
  } cases[] = {
      {"a name that fits", "report.txt", 20, "report.txt"},
      {"exactly at the limit", "report.txt", 10, "report.txt"},
      {"an ASCII stem", std::string(300, 'n') + ".txt", 237, std::string(233, 'n') + ".txt"},
      {"a cut inside a character goes back to its start", cjk + cjk + ".csv", 14, cjk + "报.csv"},
      {"a name cut as text also ends between characters", cjk + ".csv", 5, "报"},
      {"no extension", std::string(300, 'x'), 237, std::string(237, 'x')},
      {"a leading dot starts no extension", "." + std::string(40, 'p'), 10, "." + std::string(9, 'p')},
      {"only the last extension is kept", "a.tar" + std::string(30, 'r') + ".gz", 10, "a.tarrr.gz"},
      {"an extension longer than half is cut as text", "a." + std::string(30, 'e'), 10, "a." + std::string(8, 'e')},
      {"a non-ASCII extension stays whole", std::string(20, 's') + ".报告", 15, std::string(8, 's') + ".报告"},
      // The cut leaves no dot or space at the stem's end: none before the extension ("a..gz"),
      // and none that Windows would drop from the name.
      {"a stem cut where one of its parts ends", dotted(197) + "tar.gz", 237, dotted(116) + "a.gz"},
      {"a stem cut after a space", repeated("a ", 20) + "b.txt", 10, "a a a.txt"},
      {"a stem cut among dots and spaces", "x" + repeated(". ", 20) + "y.txt", 10, "x.txt"},
      {"a name cut as text", "a" + repeated(". ", 10) + "." + std::string(30, 'e'), 10, "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string fitted = fit_file_name(c.name, c.max);
    EXPECT_EQ(fitted, c.fitted);
    EXPECT_LE(fitted.size(), c.max);
    EXPECT_TRUE(whole_utf8(fitted));
  }
}

// Every cut of a name of three-byte characters, at every limit, is whole UTF-8 and fits.
TEST(DownloadName, NoLimitCutsACharacter) {
  std::string name;
  for (int i = 0; i < 100; ++i) name += "报";
  name += ".txt";
  for (std::size_t max = 8; max <= name.size(); ++max) {
    const std::string fitted = fit_file_name(name, max);
    EXPECT_LE(fitted.size(), max) << max;
    EXPECT_TRUE(whole_utf8(fitted)) << max;
    EXPECT_TRUE(fitted.ends_with(".txt")) << max;
  }
}

// As browsers do, a name that names no file, as it comes or once cut, is the default one, which
// no file system's limit is too small for.
TEST(DownloadName, ANameThatComesOutEmptyOrAsADirectoryIsTheDefault) {
  const struct {
    const char* what;
    std::string name;
    std::size_t max;
  } cases[] = {
      {"empty", "", 20},
      {"a dot", ".", 20},
      {"two dots", "..", 20},
      {"two dots before bytes that start no character", ".." + std::string(300, '\x80'), 237},
      {"a long name of dots only", std::string(300, '.'), 237},
      {"a hidden name at a tiny limit", ".profile", 1},
      {"dots at a tiny limit", "..x", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(fit_file_name(c.name, c.max), kDefaultFileName);
  }
}

TEST(DownloadName, ATakenNameIsNumberedBeforeItsExtension) {
  EXPECT_EQ(numbered_file_name("report.txt", 1), "report (1).txt");
  EXPECT_EQ(numbered_file_name("archive.tar.gz", 12), "archive.tar (12).gz");
  EXPECT_EQ(numbered_file_name("README", 3), "README (3)");
  EXPECT_EQ(numbered_file_name(".profile", 2), ".profile (2)");
}

}  // namespace
}  // namespace korvi::platform
