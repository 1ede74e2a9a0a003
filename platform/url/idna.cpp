// Domain to ASCII through ICU's UTS #46 implementation.
#include <cstdint>
#include <memory>
#include <string>

#include <unicode/uidna.h>

#include "platform/url/internal.h"
#include "platform/url/url.h"

namespace korvi::platform::url {

namespace {

using IdnaHandle = std::unique_ptr<UIDNA, void (*)(UIDNA*)>;

// The options the URL Standard names: CheckBidi and CheckJoiners on, nontransitional
// processing, UseSTD3ASCIIRules off. ICU has no switch for CheckHyphens or
// VerifyDnsLength; their errors are masked out below instead. One instance serves every
// thread: ICU allows concurrent use of it.
const UIDNA* uts46() {
  static const IdnaHandle handle = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* idna = uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
    if (U_FAILURE(status)) idna = nullptr;
    return IdnaHandle(idna, &uidna_close);
  }();
  return handle.get();
}

// Errors that only CheckHyphens=true or VerifyDnsLength=true would report.
constexpr std::uint32_t kIgnoredErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                         UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
                                         UIDNA_ERROR_LEADING_HYPHEN |
                                         UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

bool has_label_starting_with_ace_prefix(std::string_view domain) {
  return detail::any_piece(domain, '.', detail::has_ace_prefix);
}

// An ASCII name with no label that begins with "xn--" comes out of ToASCII only
// lower-cased, as long as the STD3 rules are off: no ASCII character is mapped otherwise
// or disallowed, and the bidi and joiner rules only concern non-ASCII text.
bool takes_ascii_fast_path(std::string_view domain) {
  for (char c : domain) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return !has_label_starting_with_ace_prefix(domain);
}

// UTS #46 refuses, when CheckHyphens is off, a label that still begins with "xn--" once
// its Punycode is decoded ("xn--xn--..."), so that an ACE label cannot hide another one.
// ICU 72 predates that rule, so it is checked here on the decoded name.
Status check_decoded_ace_labels(const UIDNA* idna, const std::string& ascii) {
  if (!has_label_starting_with_ace_prefix(ascii)) return {};
  std::string decoded(ascii.size() * 4 + 16, '\0');
  UErrorCode status = U_ZERO_ERROR;
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  const int32_t length = uidna_nameToUnicodeUTF8(idna, ascii.data(), static_cast<int32_t>(ascii.size()),
                                                 decoded.data(), static_cast<int32_t>(decoded.size()),
                                                 &info, &status);
  if (U_FAILURE(status)) return fail("IDNA processing failed");
  decoded.resize(static_cast<std::size_t>(length));
  if (has_label_starting_with_ace_prefix(decoded)) return fail("invalid international domain name");
  return {};
}

}  // namespace

// https://url.spec.whatwg.org/#concept-domain-to-ascii
Result<std::string> domain_to_ascii(std::string_view domain) {
  std::string result;
  if (takes_ascii_fast_path(domain)) {
    result.reserve(domain.size());
    for (char c : domain) result += detail::ascii_lower(c);
  } else {
    // 1. Run UTS #46 ToASCII with the options above.
    const UIDNA* idna = uts46();
    if (idna == nullptr) return fail("IDNA processing is unavailable");
    const std::optional<std::string> repaired = detail::repair_utf8(domain);
    const std::string_view name = repaired ? std::string_view(*repaired) : domain;
    if (name.size() > static_cast<std::size_t>(INT32_MAX / 4)) return fail("domain too long");
    result.resize(name.size() * 2 + 64);
    for (int attempt = 0; attempt < 2; ++attempt) {
      UErrorCode status = U_ZERO_ERROR;
      UIDNAInfo info = UIDNA_INFO_INITIALIZER;
      const int32_t length = uidna_nameToASCII_UTF8(
          idna, name.data(), static_cast<int32_t>(name.size()), result.data(),
          static_cast<int32_t>(result.size()), &info, &status);
      if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
        result.resize(static_cast<std::size_t>(length));
        continue;
      }
      // 2. Any error the options leave in force fails the domain.
      // ICU's Punycode stops at labels of about a thousand code points.
      if (status == U_INPUT_TOO_LONG_ERROR) return fail("international domain label too long");
      if (U_FAILURE(status)) return fail("IDNA processing failed");
      if ((info.errors & ~kIgnoredErrors) != 0) return fail("invalid international domain name");
      result.resize(static_cast<std::size_t>(length));
      break;
    }
    KORVI_TRY(check_decoded_ace_labels(idna, result));
  }
  // 3. An empty result is a failure too.
  if (result.empty()) return fail("empty host after domain to ASCII");
  return result;
}

}  // namespace korvi::platform::url
