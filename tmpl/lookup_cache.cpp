#include "tmpl/lookup_cache.hpp"

namespace tmpl {

namespace {

// Finds the field `name` exactly `depth` embedded records below (object, type), filling the path.
bool findAt(const void* object, const RecordType& type, std::string_view name, int depth, int level,
            std::array<std::uint16_t, 8>& steps, std::array<const RecordType*, 7>& types) {
  for (std::size_t i = 0; i < type.fields.size(); ++i) {
    const Field& f = type.fields[i];
    if (depth == 0) {
      if (f.name == name) {
        steps[level] = static_cast<std::uint16_t>(i);
        return true;
      }
      continue;
    }
    if (!f.embedded) continue;
    Value inner = f.get(object);
    if (inner.kind() != Value::Record) continue;
    steps[level] = static_cast<std::uint16_t>(i);
    types[level] = inner.type();
    if (findAt(inner.object(), *inner.type(), name, depth - 1, level + 1, steps, types)) return true;
  }
  return false;
}

}  // namespace

LookupCache::~LookupCache() { delete path_.load(); }

std::expected<Value, std::string> LookupCache::lookup(const Value& v, std::string_view name) const {
  if (v.kind() == Value::Record) {
    const Path* p = path_.load(std::memory_order_acquire);
    if (p && p->type == v.type()) {
      // Embedded fields give records of one type each, so the path found once holds for every record.
      const void* object = v.object();
      const RecordType* type = v.type();
      bool onPath = true;
      for (int i = 0; onPath && i < p->depth; ++i) {
        Value inner = type->fields[p->steps[i]].get(object);
        onPath = inner.kind() == Value::Record && inner.type() == p->types[i];
        object = inner.object();
        type = inner.type();
      }
      if (onPath) return type->fields[p->steps[p->depth]].get(object);
    }
  }
  auto found = lookupField(v, name);
  if (found && v.kind() == Value::Record && !path_.load(std::memory_order_relaxed)) remember(v, name);
  return found;
}

void LookupCache::remember(const Value& v, std::string_view name) const {
  // lookupField succeeded, so the shallowest match is unique; find its depth and path.
  auto* p = new Path{v.type(), 0, {}, {}};
  for (int depth = 0; depth <= kMaxDepth; ++depth) {
    if (findAt(v.object(), *v.type(), name, depth, 0, p->steps, p->types)) {
      p->depth = depth;
      const Path* expected = nullptr;
      if (path_.compare_exchange_strong(expected, p, std::memory_order_acq_rel)) return;
      break;
    }
  }
  delete p;
}

}  // namespace tmpl
