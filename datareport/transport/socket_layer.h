#pragma once

// The library-wide state under its HTTP clients: whether the socket layer was started
// (a request before that fails with "not started"), and the one TLS client context that
// every secure client shares. The report context starts both when it is made and stops
// them when it goes.

#include <string>

#include "datareport/crypto/openssl_handles.h"

namespace datareport {

// Marks the socket layer started for the plain clients. Sockets need no start-up here;
// the mark keeps the order of start and use that callers rely on.
bool StartSocketLayer();
void StopSocketLayer();
bool IsSocketLayerStarted();

// Starts the TLS library and marks the socket layer available for the secure clients
// (starting it too when startSockets is true). False when the TLS library cannot start.
// Reading the system's trusted authorities costs tens of milliseconds, so the context is
// made by the first AcquireTlsContext (a client's thread), not by the thread that starts
// the library.
bool StartTlsLayer(bool startSockets);
void StopTlsLayer();
bool IsTlsSocketLayerAvailable();

// The context, made on the first call after StartTlsLayer, with a reference of the
// caller's own; empty before StartTlsLayer or when no context can be made. The context
// verifies every peer: the system's trusted authorities plus the trust file (see
// SetTlsTrustFile), with host-name checks and the server name sent.
SslContextPtr AcquireTlsContext();

// A PEM file of further authorities to trust, read when the context is made (default:
// "ca-bundle.crt" in the folder of the running program). Empty: none.
void SetTlsTrustFile(const std::string& path);

}  // namespace datareport
