// URLs as the WHATWG URL Standard defines them: the basic URL parser, the serialiser, the
// URL API's accessors and the origin with its ASCII serialisation.
//
// Input is UTF-8. Ill-formed UTF-8 is read as U+FFFD, the way a browser converts a string
// with lone surrogates before parsing it. A failure is an error value with a short reason;
// nothing here throws.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace korvi::platform::url {

enum class HostKind { Domain, Ipv4, Ipv6, Opaque, Empty };

// A parsed host. `name` holds the ASCII domain or the opaque host; `ipv4` and `ipv6` hold
// the address of those kinds (each piece of `ipv6` in host order).
struct Host {
  HostKind kind = HostKind::Empty;
  std::string name;
  std::uint32_t ipv4 = 0;
  std::array<std::uint16_t, 8> ipv6{};

  // The host serialiser: dotted decimal, bracketed compressed IPv6, or the name.
  [[nodiscard]] std::string serialize() const;
  friend bool operator==(const Host&, const Host&) = default;
};

// An origin: opaque, or the tuple of scheme, host and port (none for the default port).
struct Origin {
  bool opaque = true;
  std::string scheme;
  Host host;
  std::optional<std::uint16_t> port;

  // The ASCII serialisation: "null" for an opaque origin, else scheme "://" host, and
  // ":" port when the port is not the scheme's default.
  [[nodiscard]] std::string serialize() const;
};

class Url {
 public:
  // The URL serialiser.
  [[nodiscard]] std::string href() const;
  // The URL API's accessors, each exactly as the URL interface returns it.
  [[nodiscard]] std::string protocol() const { return scheme_ + ":"; }
  [[nodiscard]] const std::string& username() const { return username_; }
  [[nodiscard]] const std::string& password() const { return password_; }
  [[nodiscard]] std::string host() const;
  [[nodiscard]] std::string hostname() const;
  [[nodiscard]] std::string port() const;
  [[nodiscard]] std::string pathname() const;
  [[nodiscard]] std::string search() const;
  [[nodiscard]] std::string hash() const;

  // The record itself, for callers that judge its parts.
  [[nodiscard]] const std::string& scheme() const { return scheme_; }
  [[nodiscard]] bool is_special() const;
  // No host at all (as in "mailto:x"); an empty host is a host of kind Empty.
  [[nodiscard]] const std::optional<Host>& host_record() const { return host_; }
  // The port, or none when it is absent or the scheme's default.
  [[nodiscard]] std::optional<std::uint16_t> port_number() const { return port_; }
  [[nodiscard]] bool has_opaque_path() const { return opaque_path_; }
  [[nodiscard]] const std::optional<std::string>& query() const { return query_; }
  [[nodiscard]] const std::optional<std::string>& fragment() const { return fragment_; }

  [[nodiscard]] Origin origin() const;

  friend bool operator==(const Url&, const Url&) = default;

 private:
  friend class Parser;

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<Host> host_;
  std::optional<std::uint16_t> port_;
  // The path as it serialises: "/seg" per segment, or the opaque path's text.
  std::string path_;
  bool opaque_path_ = false;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// The basic URL parser, without and with a base URL.
[[nodiscard]] Result<Url> parse(std::string_view input);
[[nodiscard]] Result<Url> parse(std::string_view input, const Url& base);

// The host parser; `Opaque::Yes` for the host of a URL whose scheme is not special.
enum class Opaque { No, Yes };
[[nodiscard]] Result<Host> parse_host(std::string_view input, Opaque opaque);

// Domain to ASCII with beStrict false: UTS #46 ToASCII with the standard's options, failing
// on an empty result.
[[nodiscard]] Result<std::string> domain_to_ascii(std::string_view domain);

// The scheme's default port, for the special schemes that have one.
[[nodiscard]] std::optional<std::uint16_t> default_port(std::string_view scheme);
[[nodiscard]] bool is_special_scheme(std::string_view scheme);

}  // namespace korvi::platform::url
