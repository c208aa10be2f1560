#include "datareport/transport/socket_layer.h"

#include <mutex>
#include <unistd.h>

#include "datareport/files/file_reading.h"

namespace datareport {

namespace {

struct SSocketLayer {
    std::mutex mutex;
    bool plainStarted = false;
    bool tlsSocketsAvailable = false;
    SSL_CTX* context = nullptr;
    bool trustFileSet = false;
    std::string trustFile;
};

// Never destroyed: library threads may still use the layer during process exit.
SSocketLayer& Layer() {
    static SSocketLayer* const layer = new SSocketLayer;
    return *layer;
}

std::string ProgramFolderTrustFile() {
    const std::string program = ResolvePath("/proc/self/exe");
    const size_t slash = program.rfind('/');
    if (slash == std::string::npos) {
        return std::string();
    }
    return program.substr(0, slash + 1) + "ca-bundle.crt";
}

SSL_CTX* MakeContext(const std::string& trustFile) {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (context == nullptr) {
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_default_verify_paths(context);
    if (!trustFile.empty() && ::access(trustFile.c_str(), R_OK) == 0) {
        SSL_CTX_load_verify_locations(context, trustFile.c_str(), nullptr);
    }
    SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    return context;
}

}  // namespace

bool StartSocketLayer() {
    std::lock_guard<std::mutex> lock(Layer().mutex);
    Layer().plainStarted = true;
    return true;
}

void StopSocketLayer() {
    std::lock_guard<std::mutex> lock(Layer().mutex);
    Layer().plainStarted = false;
}

bool IsSocketLayerStarted() {
    std::lock_guard<std::mutex> lock(Layer().mutex);
    return Layer().plainStarted;
}

bool StartTlsLayer(bool startSockets) {
    SSocketLayer& layer = Layer();
    std::lock_guard<std::mutex> lock(layer.mutex);
    // With or without its own start, the socket layer is then available to the secure
    // clients: sockets need no start-up here.
    static_cast<void>(startSockets);
    // The library's threads may still be in a request when the process ends (an Exit
    // waits only so long): the TLS library must not tear its state down under them at
    // exit. The system takes the memory back with the process; a thread that ends before
    // still frees its own share. This start is cheap; the context, which reads the
    // system's trusted authorities, is made by the first secure client, on its own thread.
    if (OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr) != 1 && OPENSSL_init_ssl(0, nullptr) != 1) {
        return false;
    }
    layer.tlsSocketsAvailable = true;
    return true;
}

void StopTlsLayer() {
    SSocketLayer& layer = Layer();
    std::lock_guard<std::mutex> lock(layer.mutex);
    // Clients that still hold a connection keep their own reference to the context.
    SSL_CTX_free(layer.context);
    layer.context = nullptr;
    layer.tlsSocketsAvailable = false;
}

bool IsTlsSocketLayerAvailable() {
    std::lock_guard<std::mutex> lock(Layer().mutex);
    return Layer().tlsSocketsAvailable;
}

SslContextPtr AcquireTlsContext() {
    SSocketLayer& layer = Layer();
    std::lock_guard<std::mutex> lock(layer.mutex);
    if (layer.context == nullptr && layer.tlsSocketsAvailable) {
        layer.context = MakeContext(layer.trustFileSet ? layer.trustFile : ProgramFolderTrustFile());
    }
    if (layer.context == nullptr || SSL_CTX_up_ref(layer.context) != 1) {
        return SslContextPtr();
    }
    return SslContextPtr(layer.context);
}

void SetTlsTrustFile(const std::string& path) {
    SSocketLayer& layer = Layer();
    std::lock_guard<std::mutex> lock(layer.mutex);
    layer.trustFileSet = true;
    layer.trustFile = path;
}

}  // namespace datareport
