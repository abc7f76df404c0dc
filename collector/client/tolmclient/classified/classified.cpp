#include "collector/client/tolmclient/classified/classified.h"

namespace collector::client::tolmclient::classified {

ChangeList DiscardClassifiedResources(const ChangeList& changes) {
  ChangeList kept;
  kept.reserve(changes.size());
  for (const auto& cd : changes) {
    if (cd && cd->Gateway().Resource.find(CollectorBin) != std::string::npos) continue;
    kept.push_back(cd);
  }
  return kept;
}

}  // namespace collector::client::tolmclient::classified
