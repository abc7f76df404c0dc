#include "collector/flags/flags.h"

#include <cstdio>
#include <cstdlib>

#include "collector/flags/values.h"

namespace collector::flags {
namespace {

namespace errors = library::errors;

// The boolean texts the option parser accepts.
int ParseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return 1;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return 0;
  }
  return -1;
}

}  // namespace

FlagSet::BoolDef FlagSet::Bool(const std::string& name, bool def, const std::string& usage) {
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(name); it != entries_.end()) {
    return {it->second.b.get(), errors::Errorf("flag redefined: %s", name)};
  }
  Entry& e = entries_[name];
  e.name = name;
  e.usage = usage;
  e.def = def ? "true" : "false";
  e.is_bool = true;
  e.b = std::make_unique<BoolFlag>();
  e.b->Set(def);
  return {e.b.get(), nullptr};
}

FlagSet::StringDef FlagSet::String(const std::string& name, const std::string& def,
                                   const std::string& usage) {
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(name); it != entries_.end()) {
    return {it->second.s.get(), errors::Errorf("flag redefined: %s", name)};
  }
  Entry& e = entries_[name];
  e.name = name;
  e.usage = usage;
  e.def = def;
  e.s = std::make_unique<StringFlag>();
  e.s->Set(def);
  return {e.s.get(), nullptr};
}

bool FlagSet::Defined(const std::string& name) const {
  std::lock_guard lock(mu_);
  return entries_.contains(name);
}

errors::ErrMsg FlagSet::SetValue(Entry& e, const std::string& value, bool has_value) {
  if (e.is_bool) {
    if (!has_value) {
      e.b->Set(true);
      return nullptr;
    }
    int v = ParseBool(value);
    if (v < 0) {
      return errors::Errorf("invalid boolean value %q for -%s: %v", value, e.name, "parse error");
    }
    e.b->Set(v == 1);
    return nullptr;
  }
  e.s->Set(value);
  return nullptr;
}

FlagSet::ParseResult FlagSet::Parse(const std::vector<std::string>& args) {
  std::lock_guard lock(mu_);
  ParseResult r;
  size_t i = 0;
  auto fail = [&](errors::ErrMsg err) {
    r.outcome = Outcome::kError;
    r.message = err->Error();
    return r;
  };
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t minuses = 1;
    if (arg[1] == '-') {
      minuses = 2;
      if (arg.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string name = arg.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail(errors::Errorf("bad flag syntax: %s", arg));
    }
    bool has_value = false;
    std::string value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    auto it = entries_.find(name);
    if (it == entries_.end()) {
      if (name == "help" || name == "h") {
        r.outcome = Outcome::kHelp;
        return r;
      }
      return fail(errors::Errorf("flag provided but not defined: -%s", name));
    }
    Entry& e = it->second;
    if (!e.is_bool && !has_value) {
      if (i + 1 >= args.size()) return fail(errors::Errorf("flag needs an argument: -%s", name));
      value = args[++i];
      has_value = true;
    }
    if (auto err = SetValue(e, value, has_value)) return fail(err);
  }
  r.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return r;
}

std::string FlagSet::Usage() const {
  std::lock_guard lock(mu_);
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, e] : entries_) {
    out += "  -" + name;
    if (!e.is_bool) out += " string";
    // Only a one-letter switch keeps its usage on its own line; a text option's type name
    // pushes the usage to the next line.
    out += name.size() == 1 && e.is_bool ? "\t" : "\n    \t";
    for (char c : e.usage) {
      out += c;
      if (c == '\n') out += "    \t";
    }
    if (e.is_bool && e.def == "true") {
      out += " (default true)";
    } else if (!e.is_bool && !e.def.empty()) {
      out += " (default " + library::format::QuoteText(e.def) + ")";
    }
    out += '\n';
  }
  return out;
}

FlagSet& CommandLine() {
  static FlagSet* set = new FlagSet();  // lives to the end of the process
  return *set;
}

namespace {

struct Parsed {
  std::vector<std::string> rest;
  std::optional<int> exit_code;
};

Parsed ParseArgs(int argc, const char* const* argv) {
  FlagSet& set = CommandLine();
  set.SetProgram(argc > 0 && argv[0] ? argv[0] : "");
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  FlagSet::ParseResult r = set.Parse(args);
  switch (r.outcome) {
    case FlagSet::Outcome::kOk:
      break;
    case FlagSet::Outcome::kHelp:
      std::fputs(set.Usage().c_str(), stderr);
      return {{}, 0};
    case FlagSet::Outcome::kError:
      std::fputs((r.message + "\n" + set.Usage()).c_str(), stderr);
      return {{}, 2};
  }
  return {r.rest, std::nullopt};
}

}  // namespace

std::vector<std::string> ParseOrExit(int argc, const char* const* argv) {
  Parsed p = ParseArgs(argc, argv);
  if (p.exit_code) std::exit(*p.exit_code);
  return p.rest;
}

std::optional<int> Parse(int argc, const char* const* argv) {
  return ParseArgs(argc, argv).exit_code;
}

}  // namespace collector::flags
