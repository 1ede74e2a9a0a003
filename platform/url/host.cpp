#include <string>

#include "platform/url/internal.h"
#include "platform/url/url.h"

namespace korvi::platform::url {

namespace {

// https://url.spec.whatwg.org/#forbidden-host-code-point
bool is_forbidden_host_code_point(char c) {
  switch (c) {
    case '\0': case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// https://url.spec.whatwg.org/#forbidden-domain-code-point
bool is_forbidden_domain_code_point(char c) {
  const auto u = static_cast<unsigned char>(c);
  return is_forbidden_host_code_point(c) || u <= 0x1F || c == '%' || u == 0x7F;
}

// https://url.spec.whatwg.org/#concept-opaque-host-parser
Result<Host> parse_opaque_host(std::string_view input) {
  // 1. Forbidden host code points fail the host.
  for (char c : input) {
    if (is_forbidden_host_code_point(c)) return fail("forbidden character in host");
  }
  // 2-4. The rest is kept, with controls and non-ASCII percent-encoded.
  Host host;
  host.kind = input.empty() ? HostKind::Empty : HostKind::Opaque;
  detail::append_percent_encoded(host.name, input, detail::EncodeSet::C0Control);
  return host;
}

}  // namespace

// https://url.spec.whatwg.org/#concept-host-parser
Result<Host> parse_host(std::string_view input, Opaque opaque) {
  // 1. A bracketed host is an IPv6 address.
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return fail("unclosed IPv6 address");
    auto address = detail::parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return fail(std::move(address).error());
    Host host;
    host.kind = HostKind::Ipv6;
    host.ipv6 = *address;
    return host;
  }
  // 2. Hosts of schemes that are not special stay opaque.
  if (opaque == Opaque::Yes) return parse_opaque_host(input);
  // 3. The caller has already refused an empty host of a special scheme.
  if (input.empty()) return fail("empty host");
  // 4. Percent-decode; the UTF-8 decode happens with the IDNA step.
  std::string decoded;
  if (input.find('%') != std::string_view::npos) decoded = detail::percent_decode(input);
  const std::string_view domain = decoded.empty() ? input : std::string_view(decoded);
  // 5. Map and check the domain with UTS #46.
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return fail(std::move(ascii).error());
  // 6. Characters that ToASCII lets through but a domain must not hold.
  for (char c : *ascii) {
    if (is_forbidden_domain_code_point(c)) return fail("forbidden character in domain");
  }
  // 7. A domain whose last label is a number must be an IPv4 address.
  if (detail::ends_in_a_number(*ascii)) {
    auto address = detail::parse_ipv4(*ascii);
    if (!address) return fail(std::move(address).error());
    Host host;
    host.kind = HostKind::Ipv4;
    host.ipv4 = *address;
    return host;
  }
  // 8. Otherwise it is a domain.
  Host host;
  host.kind = HostKind::Domain;
  host.name = std::move(*ascii);
  return host;
}

// https://url.spec.whatwg.org/#concept-host-serializer
std::string Host::serialize() const {
  switch (kind) {
    case HostKind::Ipv4:
      return detail::serialize_ipv4(ipv4);
    case HostKind::Ipv6:
    {
      std::string out = "[";
      out += detail::serialize_ipv6(ipv6);
      out += ']';
      return out;
    }
    case HostKind::Domain:
    case HostKind::Opaque:
    case HostKind::Empty:
      break;
  }
  return name;
}

}  // namespace korvi::platform::url
