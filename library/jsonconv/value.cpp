#include "library/jsonconv/value.h"

namespace library::jsonconv {
namespace {
const std::string kNoText;
const List kNoList;
const Object kNoObject;

void AppendPlain(std::string& out, const Value& v) {
  switch (v.GetKind()) {
    case Kind::kNull:
      out += "<nil>";
      return;
    case Kind::kBool:
      out += v.AsBool() ? "true" : "false";
      return;
    case Kind::kNumber:
      if (const int64_t* i = v.AsInt()) {
        out += std::to_string(*i);
      } else if (const uint64_t* u = v.AsUint()) {
        out += std::to_string(*u);
      } else {
        out += format::ToString(v.AsNumber());
      }
      return;
    case Kind::kText:
      out += v.AsText();
      return;
    case Kind::kList: {
      out += '[';
      bool first = true;
      for (const auto& e : v.AsList()) {
        if (!first) out += ' ';
        first = false;
        AppendPlain(out, e);
      }
      out += ']';
      return;
    }
    case Kind::kObject: {
      out += "map[";
      bool first = true;
      for (const auto& [k, e] : v.AsObject()) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        AppendPlain(out, e);
      }
      out += ']';
      return;
    }
  }
}
}  // namespace

Kind Value::GetKind() const {
  switch (v_.index()) {
    case 0:
      return Kind::kNull;
    case 1:
      return Kind::kBool;
    case 2:
    case 3:
    case 4:
      return Kind::kNumber;
    case 5:
      return Kind::kText;
    case 6:
      return Kind::kList;
    default:
      return Kind::kObject;
  }
}

bool Value::AsBool() const {
  const bool* b = std::get_if<bool>(&v_);
  return b != nullptr && *b;
}

double Value::AsNumber() const {
  if (const double* d = std::get_if<double>(&v_)) return *d;
  if (const int64_t* i = std::get_if<int64_t>(&v_)) return static_cast<double>(*i);
  if (const uint64_t* u = std::get_if<uint64_t>(&v_)) return static_cast<double>(*u);
  return 0;
}

const std::string& Value::AsText() const {
  const std::string* s = std::get_if<std::string>(&v_);
  return s ? *s : kNoText;
}

const List& Value::AsList() const {
  const List* l = std::get_if<List>(&v_);
  return l ? *l : kNoList;
}

const Object& Value::AsObject() const {
  const Object* o = std::get_if<Object>(&v_);
  return o ? *o : kNoObject;
}

const Value* Value::Find(std::string_view name) const {
  const Object* o = std::get_if<Object>(&v_);
  if (o == nullptr) return nullptr;
  auto it = o->find(name);
  return it == o->end() ? nullptr : &it->second;
}

std::string Value::String() const {
  std::string out;
  AppendPlain(out, *this);
  return out;
}

}  // namespace library::jsonconv
