// The piece form of a command run: the content handed over as the output is read, for outputs
// that their taker reads as they come (the file listing's extractor) rather than whole.
#pragma once

#include <string>

#include "collector/client/connclient/connclient.h"
#include "collector/executor/commandcontent/contentstream.h"

namespace collector::client::connclient {

using collector::executor::commandcontent::ContentSink;

// A client that hands a command's content over as it reads the output.
class PieceReader {
 public:
  virtual ~PieceReader() = default;
  // ExecuteCommand with the content written to sink as the output is read, instead of held in
  // the result (whose content is then empty).
  virtual ExecuteCommandResult ExecuteCommandPieces(const Context& ctx,
                                                    const std::string& command_line,
                                                    const ExecuteCommandOptions& options,
                                                    ContentSink& sink) = 0;
};

// Runs the command with its content handed to sink: as the output is read when the client is a
// PieceReader, else in one piece once the command has ended. The result's content is empty.
ExecuteCommandResult ExecuteCommandPieces(ConnClient& client, const Context& ctx,
                                          const std::string& command_line,
                                          const ExecuteCommandOptions& options, ContentSink& sink);

}  // namespace collector::client::connclient
