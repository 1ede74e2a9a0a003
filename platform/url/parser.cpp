// The basic URL parser's state machine. It walks the input byte by byte: every character
// that steers the machine is ASCII, and the UTF-8 bytes of any other character are
// percent-encoded one at a time, which gives the same text as encoding the code point.
#include <algorithm>
#include <string>

#include "platform/url/internal.h"
#include "platform/url/url.h"

namespace korvi::platform::url {

using detail::EncodeSet;

namespace {

enum class State {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  PathOrAuthority,
  Relative,
  RelativeSlash,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

constexpr int kEof = -1;

// https://url.spec.whatwg.org/#windows-drive-letter
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && detail::is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

// https://url.spec.whatwg.org/#normalized-windows-drive-letter
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && detail::is_ascii_alpha(s[0]) && s[1] == ':';
}

// https://url.spec.whatwg.org/#start-with-a-windows-drive-letter
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char third = s[2];
  return third == '/' || third == '\\' || third == '?' || third == '#';
}

bool equals_ascii_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (detail::ascii_lower(a[i]) != b[i]) return false;
  }
  return true;
}

// https://url.spec.whatwg.org/#single-dot-path-segment
bool is_single_dot(std::string_view s) { return s == "." || equals_ascii_ci(s, "%2e"); }

// https://url.spec.whatwg.org/#double-dot-path-segment
bool is_double_dot(std::string_view s) {
  return s == ".." || equals_ascii_ci(s, ".%2e") || equals_ascii_ci(s, "%2e.") ||
         equals_ascii_ci(s, "%2e%2e");
}

// The first segment of a path held as "/seg/seg".
std::string_view first_segment(std::string_view path) {
  if (path.empty()) return {};
  const std::size_t end = path.find('/', 1);
  return path.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
}

// Trims C0 controls and spaces at both ends and drops every tab and newline. Returns a
// view into `input` or into `storage`.
std::string_view preprocess(std::string_view input, std::string& storage) {
  if (auto repaired = detail::repair_utf8(input)) {
    storage = std::move(*repaired);
    input = storage;
  }
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  bool clean = true;
  for (char c : input) clean = clean && c != '\t' && c != '\n' && c != '\r';
  if (clean) return input;
  std::string cleaned;
  cleaned.reserve(input.size());
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
  }
  storage = std::move(cleaned);
  return storage;
}

}  // namespace

class Parser {
 public:
  Parser(std::string_view input, const Url* base) : base_(base) { input_ = preprocess(input, storage_); }

  // https://url.spec.whatwg.org/#concept-basic-url-parser
  Result<Url> run() {
    const auto n = static_cast<std::ptrdiff_t>(input_.size());
    for (p_ = 0;; ++p_) {
      const int c = p_ < n ? static_cast<unsigned char>(input_[static_cast<std::size_t>(p_)]) : kEof;
      Status step = run_state(c);
      if (!step) return fail(std::move(step).error());
      if (p_ >= n) break;
    }
    return std::move(url_);
  }

 private:
  bool special() const { return special_; }

  // Whether the input after the current character begins with `prefix`.
  bool remaining_starts_with(char prefix) const {
    const auto next = static_cast<std::size_t>(p_ + 1);
    return next < input_.size() && input_[next] == prefix;
  }

  // The index of the first byte from the pointer on that `stop` accepts, or the end.
  template <class Stop>
  std::size_t run_end(Stop stop) const {
    std::size_t i = static_cast<std::size_t>(p_);
    while (i < input_.size() && !stop(input_[i])) ++i;
    return i;
  }

  // Hands the caller the bytes from the pointer up to `end` and leaves the pointer on the
  // last of them, so that the machine goes on with the byte at `end`.
  std::string_view take_run(std::size_t end) {
    const auto start = static_cast<std::size_t>(p_);
    p_ = static_cast<std::ptrdiff_t>(end) - 1;
    return input_.substr(start, end - start);
  }

  std::string_view from_pointer() const {
    return input_.substr(static_cast<std::size_t>(std::max<std::ptrdiff_t>(p_, 0)));
  }

  void set_scheme(std::string scheme) {
    url_.scheme_ = std::move(scheme);
    special_ = is_special_scheme(url_.scheme_);
  }

  void begin_query() {
    url_.query_ = std::string();
    state_ = State::Query;
  }

  void begin_fragment() {
    url_.fragment_ = std::string();
    state_ = State::Fragment;
  }

  void copy_authority_from_base() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_ = base_->host_;
    url_.port_ = base_->port_;
  }

  // https://url.spec.whatwg.org/#shorten-a-urls-path
  void shorten_path() {
    std::string& path = url_.path_;
    // 1-2. A file URL keeps a lone drive letter.
    if (url_.scheme_ == "file" && !path.empty() && path.find('/', 1) == std::string::npos &&
        is_normalized_windows_drive_letter(first_segment(path))) {
      return;
    }
    // 3. Drop the last segment, if there is one.
    const std::size_t slash = path.rfind('/');
    if (slash != std::string::npos) path.erase(slash);
  }

  Status run_state(int c) {
    switch (state_) {
      case State::SchemeStart: return scheme_start(c);
      case State::Scheme: return scheme(c);
      case State::NoScheme: return no_scheme(c);
      case State::SpecialRelativeOrAuthority: return special_relative_or_authority(c);
      case State::PathOrAuthority: return path_or_authority(c);
      case State::Relative: return relative(c);
      case State::RelativeSlash: return relative_slash(c);
      case State::SpecialAuthoritySlashes: return special_authority_slashes(c);
      case State::SpecialAuthorityIgnoreSlashes: return special_authority_ignore_slashes(c);
      case State::Authority: return authority(c);
      case State::Host: return host(c);
      case State::Port: return port(c);
      case State::File: return file(c);
      case State::FileSlash: return file_slash(c);
      case State::FileHost: return file_host(c);
      case State::PathStart: return path_start(c);
      case State::Path: return path(c);
      case State::OpaquePath: return opaque_path(c);
      case State::Query: return query(c);
      case State::Fragment: return fragment(c);
    }
    return fail("unknown parser state");
  }

  // https://url.spec.whatwg.org/#scheme-start-state
  Status scheme_start(int c) {
    // 1. A letter starts a scheme.
    if (c != kEof && detail::is_ascii_alpha(static_cast<char>(c))) {
      buffer_ += detail::ascii_lower(static_cast<char>(c));
      state_ = State::Scheme;
      return {};
    }
    // 2. Anything else is a URL without a scheme; read it again from the start.
    state_ = State::NoScheme;
    --p_;
    return {};
  }

  // https://url.spec.whatwg.org/#scheme-state
  Status scheme(int c) {
    const auto ch = static_cast<char>(c);
    // 1. Letters, digits, "+", "-" and "." continue the scheme.
    if (c != kEof && (detail::is_ascii_alpha(ch) || detail::is_ascii_digit(ch) || ch == '+' ||
                      ch == '-' || ch == '.')) {
      buffer_ += detail::ascii_lower(ch);
      return {};
    }
    // 2. A colon ends it; what follows depends on the scheme and the base.
    if (c == ':') {
      set_scheme(std::move(buffer_));
      buffer_.clear();
      if (url_.scheme_ == "file") {
        state_ = State::File;
      } else if (special() && base_ != nullptr && base_->scheme_ == url_.scheme_) {
        state_ = State::SpecialRelativeOrAuthority;
      } else if (special()) {
        state_ = State::SpecialAuthoritySlashes;
      } else if (remaining_starts_with('/')) {
        state_ = State::PathOrAuthority;
        ++p_;
      } else {
        url_.opaque_path_ = true;
        state_ = State::OpaquePath;
      }
      return {};
    }
    // 3. Anything else means there was no scheme after all: start over without one.
    buffer_.clear();
    state_ = State::NoScheme;
    p_ = -1;
    return {};
  }

  // https://url.spec.whatwg.org/#no-scheme-state
  Status no_scheme(int c) {
    // 1. Without a base, or with a base that has an opaque path, only a fragment can be
    // resolved.
    if (base_ == nullptr) return fail("relative URL without a base");
    if (base_->opaque_path_ && c != '#') return fail("relative URL against a base with an opaque path");
    // 2. A fragment against an opaque-path base keeps all of the base but its fragment.
    if (base_->opaque_path_) {
      set_scheme(base_->scheme_);
      url_.path_ = base_->path_;
      url_.opaque_path_ = true;
      url_.query_ = base_->query_;
      begin_fragment();
      return {};
    }
    // 3-4. Otherwise resolve against the base, file bases by their own rules.
    state_ = base_->scheme_ == "file" ? State::File : State::Relative;
    --p_;
    return {};
  }

  // https://url.spec.whatwg.org/#special-relative-or-authority-state
  Status special_relative_or_authority(int c) {
    // 1. "//" starts an authority.
    if (c == '/' && remaining_starts_with('/')) {
      state_ = State::SpecialAuthorityIgnoreSlashes;
      ++p_;
      return {};
    }
    // 2. Anything else is relative to the base.
    state_ = State::Relative;
    --p_;
    return {};
  }

  // https://url.spec.whatwg.org/#path-or-authority-state
  Status path_or_authority(int c) {
    if (c == '/') {
      state_ = State::Authority;
    } else {
      state_ = State::Path;
      --p_;
    }
    return {};
  }

  // https://url.spec.whatwg.org/#relative-state
  Status relative(int c) {
    // 1-2. The scheme comes from the base.
    set_scheme(base_->scheme_);
    // 3. A slash (or backslash for special schemes) replaces the base's path.
    if (c == '/' || (special() && c == '\\')) {
      state_ = State::RelativeSlash;
      return {};
    }
    // 4. Otherwise start from the base's authority, path and query.
    copy_authority_from_base();
    url_.path_ = base_->path_;
    url_.query_ = base_->query_;
    if (c == '?') {
      begin_query();
    } else if (c == '#') {
      begin_fragment();
    } else if (c != kEof) {
      // A relative path replaces the base's last segment.
      url_.query_.reset();
      shorten_path();
      state_ = State::Path;
      --p_;
    }
    return {};
  }

  // https://url.spec.whatwg.org/#relative-slash-state
  Status relative_slash(int c) {
    // 1. A second slash starts an authority.
    if (special() && (c == '/' || c == '\\')) {
      state_ = State::SpecialAuthorityIgnoreSlashes;
    } else if (c == '/') {
      state_ = State::Authority;
    } else {
      // 2. Otherwise an absolute path on the base's authority.
      copy_authority_from_base();
      state_ = State::Path;
      --p_;
    }
    return {};
  }

  // https://url.spec.whatwg.org/#special-authority-slashes-state
  Status special_authority_slashes(int c) {
    state_ = State::SpecialAuthorityIgnoreSlashes;
    if (c == '/' && remaining_starts_with('/')) {
      ++p_;
    } else {
      --p_;
    }
    return {};
  }

  // https://url.spec.whatwg.org/#special-authority-ignore-slashes-state
  Status special_authority_ignore_slashes(int c) {
    // Any number of slashes and backslashes may come before the authority.
    if (c != '/' && c != '\\') {
      state_ = State::Authority;
      --p_;
    }
    return {};
  }

  // https://url.spec.whatwg.org/#authority-state
  Status authority(int c) {
    // 1. An "@" ends the user information; only the last one counts, earlier ones become
    // part of it.
    if (c == '@') {
      if (at_sign_seen_) buffer_.insert(0, "%40");
      at_sign_seen_ = true;
      for (char b : buffer_) {
        if (b == ':' && !password_token_seen_) {
          password_token_seen_ = true;
          continue;
        }
        detail::append_percent_encoded(password_token_seen_ ? url_.password_ : url_.username_, b,
                                       EncodeSet::Userinfo);
      }
      buffer_.clear();
      return {};
    }
    // 2. The end of the authority: read what came after the last "@" again as the host.
    if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
      if (at_sign_seen_ && buffer_.empty()) return fail("missing host after credentials");
      p_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
      buffer_.clear();
      state_ = State::Host;
      return {};
    }
    // 3. Otherwise collect, up to the next byte that ends or splits the authority.
    const bool sp = special();
    buffer_ += take_run(run_end([sp](char ch) {
      return ch == '@' || ch == '/' || ch == '?' || ch == '#' || (sp && ch == '\\');
    }));
    return {};
  }

  Status set_host_from_buffer() {
    auto parsed = parse_host(buffer_, special() ? Opaque::No : Opaque::Yes);
    if (!parsed) return fail(std::move(parsed).error());
    url_.host_ = std::move(*parsed);
    buffer_.clear();
    return {};
  }

  // https://url.spec.whatwg.org/#host-state
  Status host(int c) {
    // 1. A colon outside brackets ends the host and starts the port.
    if (c == ':' && !inside_brackets_) {
      if (buffer_.empty()) return fail("missing host");
      KORVI_TRY(set_host_from_buffer());
      state_ = State::Port;
      return {};
    }
    // 2. The end of the authority ends the host.
    if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
      --p_;
      if (special() && buffer_.empty()) return fail("missing host");
      KORVI_TRY(set_host_from_buffer());
      state_ = State::PathStart;
      return {};
    }
    // 3. Otherwise collect, keeping track of IPv6 brackets.
    if (c == '[') inside_brackets_ = true;
    if (c == ']') inside_brackets_ = false;
    buffer_ += static_cast<char>(c);
    ++p_;
    const bool sp = special();
    buffer_ += take_run(run_end([sp](char ch) {
      return ch == ':' || ch == '[' || ch == ']' || ch == '/' || ch == '?' || ch == '#' || (sp && ch == '\\');
    }));
    return {};
  }

  // https://url.spec.whatwg.org/#port-state
  Status port(int c) {
    // 1. Digits make up the port.
    if (c != kEof && detail::is_ascii_digit(static_cast<char>(c))) {
      buffer_ += static_cast<char>(c);
      return {};
    }
    // 2. The end of the authority ends it; a default port is dropped.
    if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
      if (!buffer_.empty()) {
        std::uint32_t value = 0;
        for (char d : buffer_) {
          value = value * 10 + static_cast<std::uint32_t>(d - '0');
          if (value > 65535) return fail("port out of range");
        }
        const auto port = static_cast<std::uint16_t>(value);
        if (default_port(url_.scheme_) == port) url_.port_.reset();
        else url_.port_ = port;
        buffer_.clear();
      }
      state_ = State::PathStart;
      --p_;
      return {};
    }
    // 3. Anything else is not a port.
    return fail("invalid port");
  }

  // https://url.spec.whatwg.org/#file-state
  Status file(int c) {
    // 1-2. A file URL always has a host, at first the empty one.
    set_scheme("file");
    url_.host_ = Host{};
    // 3. A slash starts a host or an absolute path.
    if (c == '/' || c == '\\') {
      state_ = State::FileSlash;
      return {};
    }
    // 4. Otherwise resolve against a file base, if there is one.
    if (base_ != nullptr && base_->scheme_ == "file") {
      url_.host_ = base_->host_;
      url_.path_ = base_->path_;
      url_.query_ = base_->query_;
      if (c == '?') {
        begin_query();
      } else if (c == '#') {
        begin_fragment();
      } else if (c != kEof) {
        url_.query_.reset();
        // A drive letter starts a path of its own instead of joining the base's.
        if (!starts_with_windows_drive_letter(from_pointer())) shorten_path();
        else url_.path_.clear();
        state_ = State::Path;
        --p_;
      }
      return {};
    }
    // 5. Without one, it is a path.
    state_ = State::Path;
    --p_;
    return {};
  }

  // https://url.spec.whatwg.org/#file-slash-state
  Status file_slash(int c) {
    // 1. A second slash starts a host.
    if (c == '/' || c == '\\') {
      state_ = State::FileHost;
      return {};
    }
    // 2. Otherwise an absolute path, which keeps a file base's host and drive letter.
    if (base_ != nullptr && base_->scheme_ == "file") {
      url_.host_ = base_->host_;
      const std::string_view base_first = first_segment(base_->path_);
      if (!starts_with_windows_drive_letter(from_pointer()) && !base_->path_.empty() &&
          is_normalized_windows_drive_letter(base_first)) {
        url_.path_ += '/';
        url_.path_ += base_first;
      }
    }
    state_ = State::Path;
    --p_;
    return {};
  }

  // https://url.spec.whatwg.org/#file-host-state
  Status file_host(int c) {
    if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
      --p_;
      // 1. "file://C:" is a drive letter, not a host; the buffer goes on into the path.
      if (is_windows_drive_letter(buffer_)) {
        state_ = State::Path;
        return {};
      }
      // 2. No host is the empty host.
      if (buffer_.empty()) {
        url_.host_ = Host{};
        state_ = State::PathStart;
        return {};
      }
      // 3. Otherwise parse it; "localhost" means the empty host.
      KORVI_TRY(set_host_from_buffer());
      if (url_.host_->kind == HostKind::Domain && url_.host_->name == "localhost") url_.host_ = Host{};
      state_ = State::PathStart;
      return {};
    }
    buffer_ += static_cast<char>(c);
    return {};
  }

  // https://url.spec.whatwg.org/#path-start-state
  Status path_start(int c) {
    // 1. Special URLs always have a path; a leading slash or backslash belongs to it.
    if (special()) {
      state_ = State::Path;
      if (c != '/' && c != '\\') --p_;
      return {};
    }
    // 2-4. Others may go straight to the query or fragment, or have no path at all.
    if (c == '?') {
      begin_query();
    } else if (c == '#') {
      begin_fragment();
    } else if (c != kEof) {
      state_ = State::Path;
      if (c != '/') --p_;
    }
    return {};
  }

  // https://url.spec.whatwg.org/#path-state
  Status path(int c) {
    const bool slash = c == '/' || (special() && c == '\\');
    if (c == kEof || slash || c == '?' || c == '#') {
      // 1. ".." removes the previous segment, "." is dropped; either leaves an empty last
      // segment when it ends the path, so that "a/.." gives "/" and not "".
      if (is_double_dot(buffer_)) {
        shorten_path();
        if (!slash) url_.path_ += '/';
      } else if (is_single_dot(buffer_) && !slash) {
        url_.path_ += '/';
      } else if (!is_single_dot(buffer_)) {
        // 2. A drive letter as the first segment of a file path is written with ":".
        if (url_.scheme_ == "file" && url_.path_.empty() && is_windows_drive_letter(buffer_)) {
          buffer_[1] = ':';
        }
        url_.path_ += '/';
        url_.path_ += buffer_;
      }
      buffer_.clear();
      // 3. Go on to the query or fragment.
      if (c == '?') {
        begin_query();
      } else if (c == '#') {
        begin_fragment();
      }
      return {};
    }
    // 4. Otherwise collect, percent-encoded, up to the end of the segment.
    const bool sp = special();
    const std::string_view run =
        take_run(run_end([sp](char ch) { return ch == '/' || ch == '?' || ch == '#' || (sp && ch == '\\'); }));
    detail::append_percent_encoded(buffer_, run, EncodeSet::Path);
    return {};
  }

  // Spaces that end an opaque path right before its query or fragment are dropped, so that
  // the path does not end in a space that the serialisation would make ambiguous.
  void strip_trailing_spaces_from_opaque_path() {
    std::string& path = url_.path_;
    while (!path.empty() && path.back() == ' ') path.pop_back();
  }

  // https://url.spec.whatwg.org/#cannot-be-a-base-url-path-state
  Status opaque_path(int c) {
    if (c == '?') {
      strip_trailing_spaces_from_opaque_path();
      begin_query();
    } else if (c == '#') {
      strip_trailing_spaces_from_opaque_path();
      begin_fragment();
    } else if (c != kEof) {
      const std::string_view run = take_run(run_end([](char ch) { return ch == '?' || ch == '#'; }));
      detail::append_percent_encoded(url_.path_, run, EncodeSet::C0Control);
    }
    return {};
  }

  // https://url.spec.whatwg.org/#query-state
  Status query(int c) {
    if (c == '#') {
      begin_fragment();
    } else if (c != kEof) {
      const std::string_view run = take_run(run_end([](char ch) { return ch == '#'; }));
      detail::append_percent_encoded(*url_.query_, run, special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
    }
    return {};
  }

  // https://url.spec.whatwg.org/#fragment-state
  Status fragment(int c) {
    if (c != kEof) {
      detail::append_percent_encoded(*url_.fragment_, take_run(input_.size()), EncodeSet::Fragment);
    }
    return {};
  }

  const Url* base_;
  std::string storage_;
  std::string_view input_;
  std::ptrdiff_t p_ = 0;
  State state_ = State::SchemeStart;
  std::string buffer_;
  bool special_ = false;
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
  Url url_;
};

Result<Url> parse(std::string_view input) { return Parser(input, nullptr).run(); }

Result<Url> parse(std::string_view input, const Url& base) { return Parser(input, &base).run(); }

}  // namespace korvi::platform::url
