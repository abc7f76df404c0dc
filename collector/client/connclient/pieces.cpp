#include "collector/client/connclient/pieces.h"

namespace collector::client::connclient {

ExecuteCommandResult ExecuteCommandPieces(ConnClient& client, const Context& ctx,
                                          const std::string& command_line,
                                          const ExecuteCommandOptions& options, ContentSink& sink) {
  if (auto* reader = dynamic_cast<PieceReader*>(&client)) {
    return reader->ExecuteCommandPieces(ctx, command_line, options, sink);
  }
  ExecuteCommandResult r = client.ExecuteCommand(ctx, command_line, options);
  if (!r.content.empty()) sink.Write(r.content);
  std::string().swap(r.content);
  return r;
}

}  // namespace collector::client::connclient
