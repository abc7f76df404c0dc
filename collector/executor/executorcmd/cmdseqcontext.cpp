#include "collector/executor/executorcmd/cmdseqcontext.h"

#include <algorithm>

namespace collector::executor::executorcmd {

std::shared_ptr<CmdSeqContext> CmdSeqContext::NewContext() const {
  auto c = std::make_shared<CmdSeqContext>();
  c->Name = Name;
  c->Pos = Pos;
  c->Params = Params;
  return c;
}

void CmdSeqContext::SetParams(const std::map<std::string, std::string>* params) {
  if (params == nullptr) {
    Params.clear();
    return;
  }
  for (const auto& [k, v] : *params) Params[k] = v;
}

void CmdSeqContext::AppendAttribution(const std::string& value) {
  if (std::find(Attribution.begin(), Attribution.end(), value) == Attribution.end()) {
    Attribution.push_back(value);
  }
}

std::shared_ptr<CmdSeqContext> NewCmdSeqContext() { return std::make_shared<CmdSeqContext>(); }

}  // namespace collector::executor::executorcmd
