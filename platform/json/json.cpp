#include "platform/json/json.h"

#include <unordered_map>
#include <vector>

namespace korvi::platform {

namespace {

// Builds the value from the parser's events without recursion. It refuses nesting beyond the
// limit as soon as it opens, and appends members without the ordered object's linear search,
// so a document with many members costs no more than it is long.
class Builder {
 public:
  using Object = Json::object_t;

  bool null() { return add(Json(nullptr)); }
  bool boolean(bool value) { return add(Json(value)); }
  bool number_integer(Json::number_integer_t value) { return add(Json(value)); }
  bool number_unsigned(Json::number_unsigned_t value) { return add(Json(value)); }
  bool number_float(Json::number_float_t value, const Json::string_t&) { return add(Json(value)); }
  bool string(Json::string_t& value) { return add(Json(std::move(value))); }
  bool binary(Json::binary_t&) {
    error_ = "binary values are not JSON";
    return false;
  }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool key(Json::string_t& name) {
    key_ = std::move(name);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    error_ = error.what();
    return false;
  }

  Json take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  struct Open {
    Json* value;
    // Where each member of an object sits, so a repeated name replaces the earlier value in
    // its place, as a page's own JSON reader does.
    std::unordered_map<std::string, std::size_t> members;
  };

  // The place for a new value: the root, the end of the open array, or the member `key_` of
  // the open object.
  Json* place() {
    if (open_.empty()) return &root_;
    Open& parent = open_.back();
    if (parent.value->is_array()) {
      auto& array = parent.value->get_ref<Json::array_t&>();
      array.emplace_back();
      return &array.back();
    }
    auto& object = parent.value->get_ref<Object&>();
    auto [at, fresh] = parent.members.try_emplace(key_, object.size());
    if (fresh) {
      object.Object::Container::emplace_back(std::move(key_), Json());
      return &object.back().second;
    }
    Json* slot = &(object.begin() + static_cast<std::ptrdiff_t>(at->second))->second;
    *slot = Json();
    return slot;
  }

  bool add(Json value) {
    *place() = std::move(value);
    return true;
  }

  bool open(Json empty) {
    if (open_.size() >= kJsonDepthLimit) {
      error_ = "nested deeper than " + std::to_string(kJsonDepthLimit) + " levels";
      return false;
    }
    Json* slot = place();
    *slot = std::move(empty);
    // A slot stays where it is while it is open: only the innermost open value grows.
    open_.push_back(Open{slot, {}});
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  Json root_;
  std::vector<Open> open_;
  std::string key_;
  std::string error_;
};

}  // namespace

Result<Json> parse_json(std::string_view text) {
  // The parser itself would skip a leading byte-order mark and take a NUL byte for the end
  // of the text; neither belongs to a JSON document.
  if (text.starts_with("\xEF\xBB\xBF")) return fail("a byte-order mark stands before the document");
  if (text.find('\0') != std::string_view::npos) return fail("the text holds a NUL byte");
  Builder builder;
  if (!Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json,
                       /*strict=*/true, /*ignore_comments=*/false)) {
    return fail(builder.error());
  }
  return builder.take();
}

std::string write_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace korvi::platform
