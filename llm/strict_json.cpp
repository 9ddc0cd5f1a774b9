/*
 * Turns JSON text into a StrictDoc by feeding nlohmann's SAX events to StrictSax, which builds the
 * tree itself and notes repeated keys and elements read past as it goes. Both notes are keyed by
 * the JSON pointer path of the container, so a later lookup must spell that path the same way.
 * RecordReader then reads the finished tree one object at a time and refuses a repeated key only
 * when that key is asked for. Its first error sticks: later lookups give nullptr and later
 * problems are dropped.
 */
#include "llm/strict_json.hpp"

#include <fmt/format.h>

#include <vector>

namespace llm {

using json = nlohmann::json;

// Keeps one Level per container being built, innermost last, and a plain counter for containers
// nested in an element that is read past. A handler that returns false stops the parse.
class StrictSax {
 public:
  StrictSax(StrictDoc& doc, std::size_t max_depth, ArrayCap cap) : doc_(doc), max_depth_(max_depth), cap_(cap) {}

  std::string error;

  bool null() { return add(json(nullptr)); }
  bool boolean(bool v) { return add(json(v)); }
  bool number_integer(json::number_integer_t v) { return add(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return add(json(v)); }
  bool number_float(json::number_float_t v, const json::string_t&) { return add(json(v)); }
  bool string(json::string_t& v) { return add(json(std::move(v))); }
  bool binary(json::binary_t&) { return fail_unsupported(); }

  bool start_object(std::size_t) { return open(json::object()); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(json::string_t& k) {
    if (skip_depth_ > 0) return true;
    Level& top = stack_.back();
    // The earlier value is already in the object here, so contains finds the repeat; the later
    // value then overwrites it. In {"a":{"b":1,"b":2}} the pair ("/a", "b") is noted and b ends as
    // 2.
    if (top.value->contains(k)) doc_.repeats_.emplace(top.path, k);
    top.pending_key = std::move(k);
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    if (error.empty()) error = fmt::format("invalid JSON at byte {}", position);
    return false;
  }

 private:
  struct Level {
    // Stays valid while the level is open: a parent array grows only after its child has been
    // closed and popped.
    json* value;
    std::string path;
    std::size_t next_index = 0;
    std::string pending_key;
    bool capped = false;
  };

  // Inside an element of a capped array that is read past.
  bool skipping() const { return skip_depth_ > 0; }

  // A value that would go past the cap of its array: counted, not built.
  bool past_cap() {
    if (stack_.empty()) return false;
    Level& top = stack_.back();
    // next_index stops at keep because place is no longer called: with keep 2, five elements give
    // indexes 0 and 1 and a count of 3.
    if (!top.capped || top.next_index < cap_.keep) return false;
    ++doc_.left_out_[top.path];
    return true;
  }

  // Places a value in the current container and returns where it went and its path.
  std::pair<json*, std::string> place(json&& v) {
    if (stack_.empty()) {
      doc_.root_ = std::move(v);
      return {&doc_.root_, std::string()};
    }
    Level& top = stack_.back();
    if (top.value->is_array()) {
      std::string path = fmt::format("{}/{}", top.path, top.next_index++);
      top.value->push_back(std::move(v));
      return {&top.value->back(), std::move(path)};
    }
    std::string path = top.path + '/' + pointer_segment(top.pending_key);
    json& slot = (*top.value)[top.pending_key];
    slot = std::move(v);
    return {&slot, std::move(path)};
  }

  bool add(json&& v) {
    // skipping comes first so that values inside a skipped element are not counted as elements
    // themselves: [1,2] past the cap adds one, not three.
    if (skipping() || past_cap()) return true;
    place(std::move(v));
    return true;
  }

  bool open(json&& container) {
    // Skipped containers count towards the depth too. With max_depth 2, [[1]] passes and [[[1]]]
    // fails at the third bracket.
    if (stack_.size() + skip_depth_ >= max_depth_) {
      error = fmt::format("JSON nested deeper than {} levels", max_depth_);
      return false;
    }
    if (skipping() || past_cap()) {
      ++skip_depth_;
      return true;
    }
    const bool array = container.is_array();
    auto [where, path] = place(std::move(container));
    // Must run before path is moved into the Level below.
    const bool capped = array && cap_.applies && cap_.applies(path);
    stack_.push_back(Level{where, std::move(path), 0, {}, capped});
    return true;
  }

  bool close() {
    // Skipped containers never got a Level, so popping here would close the capped array itself.
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    stack_.pop_back();
    return true;
  }

  bool fail_unsupported() {
    error = "invalid JSON value";
    return false;
  }

  StrictDoc& doc_;
  std::size_t max_depth_;
  ArrayCap cap_;
  std::vector<Level> stack_;
  std::size_t skip_depth_ = 0;
};

std::expected<StrictDoc, std::string> StrictDoc::parse(std::string_view text, std::size_t max_depth, ArrayCap cap) {
  StrictDoc doc;
  StrictSax sax(doc, max_depth, cap);
  bool ok = false;
  try {
    // The two flags ask for strict mode, where text after the first value is an error, and for
    // comments to be refused.
    ok = json::sax_parse(text.begin(), text.end(), &sax, json::input_format_t::json, true, false);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) return std::unexpected(sax.error.empty() ? std::string("invalid JSON") : sax.error);
  return doc;
}

std::size_t StrictDoc::left_out(std::string_view array_path) const {
  auto it = left_out_.find(array_path);
  return it == left_out_.end() ? 0 : it->second;
}

bool StrictDoc::repeated(std::string_view object_path, std::string_view key) const {
  return repeats_.contains(std::pair<std::string, std::string>(object_path, key));
}

std::string pointer_segment(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (char c : key) {
    // Escaping in one pass keeps the result unambiguous: the key ~1 becomes ~01, while / becomes
    // ~1.
    if (c == '~')
      out += "~0";
    else if (c == '/')
      out += "~1";
    else
      out += c;
  }
  return out;
}

std::string_view json_type_name(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer";
    case json::value_t::number_float:
      return "floating point";
    case json::value_t::string:
      return "string";
    case json::value_t::array:
      return "array";
    case json::value_t::object:
      return "object";
    default:
      return "value";
  }
}

// Keeps references to doc and value, so both must outlive the reader. path must be where value
// sits in doc, or its repeated keys are not found.
RecordReader::RecordReader(const StrictDoc& doc, const json& value, std::string path, std::string_view record)
    : doc_(doc), value_(value), path_(std::move(path)), record_(record) {
  if (!value_.is_object())
    error_ = fmt::format("invalid type: {}, expected struct {}", json_type_name(value_), record_);
}

const json* RecordReader::find(std::string_view key) {
  if (!ok()) return nullptr;
  if (doc_.repeated(path_, key)) {
    error_ = fmt::format("duplicate field `{}` in struct {}", key, record_);
    return nullptr;
  }
  auto it = value_.find(key);
  return it == value_.end() ? nullptr : &*it;
}

const json* RecordReader::require(std::string_view key) {
  const json* v = find(key);
  if (!v && ok()) error_ = fmt::format("missing field `{}` in struct {}", key, record_);
  return v;
}

void RecordReader::wrong_type(std::string_view key, const json& value, std::string_view expected) {
  if (ok())
    error_ = fmt::format("invalid type: {}, expected {} for field `{}` in struct {}", json_type_name(value), expected,
                         key, record_);
}

bool RecordReader::optional_text(std::string_view key, std::optional<std::string>& out) {
  const json* v = find(key);
  // A nullptr from find may mean absent or repeated; only ok tells them apart.
  if (!ok()) return false;
  if (!v || v->is_null()) return true;
  if (!v->is_string()) {
    wrong_type(key, *v, "a string");
    return false;
  }
  out = v->get<std::string>();
  return true;
}

bool RecordReader::required_text(std::string_view key, std::string& out) {
  const json* v = require(key);
  if (!v) return false;
  if (!v->is_string()) {
    wrong_type(key, *v, "a string");
    return false;
  }
  out = v->get<std::string>();
  return true;
}

std::string RecordReader::child_path(std::string_view key) const { return path_ + '/' + pointer_segment(key); }

}  // namespace llm
