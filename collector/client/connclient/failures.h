// What a client's failures are, for the callers that tell them apart.
#pragma once

#include "library/errors/errors.h"

namespace collector::client::connclient {

// A command that ended without its exit status ("ExitMissingError"): the output may still be
// whole. The option IgnoreExitMissingError makes it no error.
const library::errors::ErrMsg& ErrExitMissing();

// The failures of a connect that the connection factory tells apart. Each client marks the
// error it raises (errors::Mark), so that its text stays the one the logs and the step log show.

// No SSH configuration could be made from the credential ("failed to get ssh configuration").
const library::errors::ErrMsg& ErrSSHConfig();
// The SSH session could not be set up or the server refused every way to log in
// ("ssh: handshake failed: ..."): a matter of the credential, not of the device's reach.
const library::errors::ErrMsg& ErrSSHHandshake();
// The device answered the login with its login or password prompt again
// ("invalid username or password").
const library::errors::ErrMsg& ErrLoginRefused();
// The port could not be dialled, twice ("failed to retry dial connection to ...").
const library::errors::ErrMsg& ErrDialFailed();
// The device ended the connection before any login prompt ("no login prompt, ...").
const library::errors::ErrMsg& ErrNoLoginPrompt();
// No password prompt followed the user name ("unknown login/password prompt ...").
const library::errors::ErrMsg& ErrUnknownLoginPrompt();

}  // namespace collector::client::connclient
