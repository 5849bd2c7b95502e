// libmicrohttpd, loaded when the web page first needs it rather than at every
// start. Linked directly, it and the TLS library it brings (with theirs) are
// mapped, relocated and initialised before main on every run, a few
// milliseconds that a command-line run on a small file notices. The
// functions the web server calls are defined here under their own names and
// forward to the library, opened on the first call; a function the server
// starts to use gets one line in the list below (the link fails until then).
#include <dlfcn.h>
#include <microhttpd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

void* library() {
  static void* const handle = [] {
    void* opened = dlopen(PLUGHOST_MICROHTTPD_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (opened == nullptr) std::fprintf(stderr, "plughost: cannot load the web server's library (%s)\n", dlerror());
    return opened;
  }();
  return handle;
}

// The library's own function; only starting a daemon can find the library
// missing, and it says so by failing, so every other call has it.
template <typename Function>
Function* real(const char* name) {
  void* handle = library();
  void* found = handle == nullptr ? nullptr : dlsym(handle, name);
  if (found == nullptr && handle != nullptr) {
    std::fprintf(stderr, "plughost: the web server's library has no %s\n", name);
    std::abort();
  }
  return reinterpret_cast<Function*>(found);
}

}  // namespace

// Each forwarder looks its function up once.
#define PLUGHOST_FORWARD(result, name, parameters, arguments)  \
  extern "C" result name parameters {                          \
    static auto* const function = real<decltype(name)>(#name); \
    return function arguments;                                 \
  }

PLUGHOST_FORWARD(enum MHD_Result, MHD_add_connection,
                 (struct MHD_Daemon * daemon, MHD_socket client_socket, const struct sockaddr* addr, socklen_t addrlen),
                 (daemon, client_socket, addr, addrlen))
PLUGHOST_FORWARD(enum MHD_Result, MHD_add_response_header,
                 (struct MHD_Response * response, const char* header, const char* content), (response, header, content))
PLUGHOST_FORWARD(struct MHD_Response*, MHD_create_response_from_buffer,
                 (size_t size, void* buffer, enum MHD_ResponseMemoryMode mode), (size, buffer, mode))
PLUGHOST_FORWARD(struct MHD_Response*, MHD_create_response_from_callback,
                 (uint64_t size, size_t block_size, MHD_ContentReaderCallback crc, void* crc_cls,
                  MHD_ContentReaderFreeCallback crfc),
                 (size, block_size, crc, crc_cls, crfc))
PLUGHOST_FORWARD(void, MHD_destroy_response, (struct MHD_Response * response), (response))
PLUGHOST_FORWARD(int, MHD_get_connection_values,
                 (struct MHD_Connection * connection, enum MHD_ValueKind kind, MHD_KeyValueIterator iterator,
                  void* iterator_cls),
                 (connection, kind, iterator, iterator_cls))
PLUGHOST_FORWARD(const char*, MHD_lookup_connection_value,
                 (struct MHD_Connection * connection, enum MHD_ValueKind kind, const char* key),
                 (connection, kind, key))
PLUGHOST_FORWARD(enum MHD_Result, MHD_queue_response,
                 (struct MHD_Connection * connection, unsigned int status_code, struct MHD_Response* response),
                 (connection, status_code, response))
PLUGHOST_FORWARD(void, MHD_resume_connection, (struct MHD_Connection * connection), (connection))
PLUGHOST_FORWARD(void, MHD_suspend_connection, (struct MHD_Connection * connection), (connection))
PLUGHOST_FORWARD(void, MHD_stop_daemon, (struct MHD_Daemon * daemon), (daemon))
PLUGHOST_FORWARD(struct MHD_Daemon*, MHD_start_daemon_va,
                 (unsigned int flags, uint16_t port, MHD_AcceptPolicyCallback apc, void* apc_cls,
                  MHD_AccessHandlerCallback dh, void* dh_cls, va_list ap),
                 (flags, port, apc, apc_cls, dh, dh_cls, ap))

extern "C" struct MHD_Daemon* MHD_start_daemon(unsigned int flags, uint16_t port, MHD_AcceptPolicyCallback apc,
                                               void* apc_cls, MHD_AccessHandlerCallback dh, void* dh_cls, ...) {
  if (library() == nullptr) return nullptr;
  va_list options;
  va_start(options, dh_cls);
  struct MHD_Daemon* daemon = MHD_start_daemon_va(flags, port, apc, apc_cls, dh, dh_cls, options);
  va_end(options);
  return daemon;
}

// The information calls take further arguments only for kinds the server
// does not ask for.
extern "C" const union MHD_ConnectionInfo* MHD_get_connection_info(struct MHD_Connection* connection,
                                                                   enum MHD_ConnectionInfoType info_type, ...) {
  static auto* const function = real<decltype(MHD_get_connection_info)>("MHD_get_connection_info");
  return function(connection, info_type);
}

extern "C" const union MHD_DaemonInfo* MHD_get_daemon_info(struct MHD_Daemon* daemon, enum MHD_DaemonInfoType info_type,
                                                           ...) {
  static auto* const function = real<decltype(MHD_get_daemon_info)>("MHD_get_daemon_info");
  return function(daemon, info_type);
}
