#pragma once

// Headers is the ordered list of HTTP header fields of a request or a
// response. Names compare without regard to letter case ("content-type"
// finds "Content-Type"); a name may occur several times (two Set-Cookie
// fields), and the fields keep the order and spelling in which they were
// added or received. A plain value type: copy it freely, share it between
// threads only for reading.

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::http {

class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
    bool operator==(const Field&) const = default;
  };

  Headers() = default;
  Headers(std::initializer_list<Field> fields) : fields_(fields) {}

  // Appends a field, keeping earlier fields of the same name.
  void Add(std::string name, std::string value);
  // Replaces every field named `name` by one field with `value`, at the place
  // of the first of them (appended when there was none).
  void Set(std::string name, std::string value);
  // Removes every field named `name`; nothing happens when there is none.
  void Remove(std::string_view name);

  // True when some field is named `name`.
  bool Has(std::string_view name) const;
  // The value of the first field named `name`; "" when there is none (an
  // empty value and an absent field read the same; Has() tells them apart).
  std::string Get(std::string_view name) const;
  // The values of every field named `name`, in order; empty when none.
  std::vector<std::string> Values(std::string_view name) const;

  // Every field in order, with its name as spelled when added or received.
  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  size_t size() const { return fields_.size(); }
  std::vector<Field>::const_iterator begin() const { return fields_.begin(); }
  std::vector<Field>::const_iterator end() const { return fields_.end(); }

  bool operator==(const Headers&) const = default;

 private:
  std::vector<Field> fields_;
};

// True when `a` and `b` are the same header name (ASCII letters compared
// without case).
bool SameHeaderName(std::string_view a, std::string_view b);

}  // namespace ostrel::http
