// The serialiser, the URL API's accessors and origins.
#include <string>

#include "platform/url/url.h"

namespace korvi::platform::url {

// https://url.spec.whatwg.org/#special-scheme
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "file" || default_port(scheme).has_value();
}

bool Url::is_special() const { return is_special_scheme(scheme_); }

// https://url.spec.whatwg.org/#concept-url-serializer
std::string Url::href() const {
  // 1. The scheme and ":".
  std::string out = scheme_;
  out += ':';
  // 2. "//", the credentials, the host and the port when there is a host.
  if (host_) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) {
        out += ':';
        out += password_;
      }
      out += '@';
    }
    out += host_->serialize();
    if (port_) {
      out += ':';
      out += std::to_string(*port_);
    }
  }
  // 3. Without a host, a path whose first segment is empty would read as "//host";
  // "/." keeps it a path.
  if (!host_ && !opaque_path_ && path_.size() > 1 && path_[0] == '/' && path_[1] == '/') out += "/.";
  // 4-6. The path, the query and the fragment.
  out += path_;
  if (query_) {
    out += '?';
    out += *query_;
  }
  if (fragment_) {
    out += '#';
    out += *fragment_;
  }
  return out;
}

// https://url.spec.whatwg.org/#dom-url-host
std::string Url::host() const {
  if (!host_) return {};
  std::string out = host_->serialize();
  if (port_) {
    out += ':';
    out += std::to_string(*port_);
  }
  return out;
}

// https://url.spec.whatwg.org/#dom-url-hostname
std::string Url::hostname() const { return host_ ? host_->serialize() : std::string(); }

// https://url.spec.whatwg.org/#dom-url-port
std::string Url::port() const { return port_ ? std::to_string(*port_) : std::string(); }

// https://url.spec.whatwg.org/#dom-url-pathname
std::string Url::pathname() const { return path_; }

// https://url.spec.whatwg.org/#dom-url-search
std::string Url::search() const {
  if (!query_ || query_->empty()) return {};
  return "?" + *query_;
}

// https://url.spec.whatwg.org/#dom-url-hash
std::string Url::hash() const {
  if (!fragment_ || fragment_->empty()) return {};
  return "#" + *fragment_;
}

// https://url.spec.whatwg.org/#concept-url-origin
Origin Url::origin() const {
  // 1. A blob URL has the origin of the http(s) URL in its path, if there is one.
  if (scheme_ == "blob") {
    auto inner = parse(pathname());
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return Origin{};
  }
  // 2. The network schemes have a tuple origin.
  if (scheme_ == "ftp" || scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" ||
      scheme_ == "wss") {
    Origin origin;
    origin.opaque = false;
    origin.scheme = scheme_;
    origin.host = host_.value_or(Host{});
    origin.port = port_;
    return origin;
  }
  // 3. Every other URL, file URLs included, has an opaque origin.
  return Origin{};
}

// https://html.spec.whatwg.org/multipage/browsers.html#ascii-serialisation-of-an-origin
std::string Origin::serialize() const {
  if (opaque) return "null";
  std::string out = scheme;
  out += "://";
  out += host.serialize();
  if (port) {
    out += ':';
    out += std::to_string(*port);
  }
  return out;
}

}  // namespace korvi::platform::url
