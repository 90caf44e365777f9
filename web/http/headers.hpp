#pragma once
// Header fields of a request or a response: names compare without regard to ASCII case, order is kept,
// and a name may occur more than once.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace web {

bool equalsIgnoreCase(std::string_view a, std::string_view b) noexcept;

class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  // The value of the first field named `name`, if there is one.
  std::optional<std::string_view> get(std::string_view name) const noexcept;
  bool has(std::string_view name) const noexcept { return get(name).has_value(); }
  // Every value of the fields named `name`, in order.
  std::vector<std::string_view> all(std::string_view name) const;
  // Replaces every field named `name` by one with `value`.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  void clear() noexcept { fields_.clear(); }
  // Clears the fields, and frees their storage when it has room for more than `keepFields`.
  void release(std::size_t keepFields) noexcept {
    if (fields_.capacity() > keepFields) {
      std::vector<Field>().swap(fields_);
    } else {
      fields_.clear();
    }
  }

  const std::vector<Field>& fields() const noexcept { return fields_; }
  bool empty() const noexcept { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace web
