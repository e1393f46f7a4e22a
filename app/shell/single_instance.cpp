#include "app/shell/single_instance.h"

#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <unistd.h>

#include <filesystem>

namespace pelquora::app::shell {

namespace {
constexpr gsize kMaxMessage = 64 * 1024;
// A launch that connects but does not finish its message within this is not waited for longer.
constexpr guint kReadTimeoutSeconds = 2;

// True when the process at the other end runs as this user (anyone can reach an abstract
// socket, and anyone can take a name first).
bool peer_is_this_user(GSocketConnection* conn) {
  GCredentials* credentials =
      g_socket_get_credentials(g_socket_connection_get_socket(conn), nullptr);
  if (!credentials) return false;
  bool same = g_credentials_get_unix_user(credentials, nullptr) == getuid();
  g_object_unref(credentials);
  return same;
}

GSocketAddress* address_for(const std::string& name) {
  return g_unix_socket_address_new_with_type(name.c_str(), -1, G_UNIX_SOCKET_ADDRESS_ABSTRACT);
}

// The message: the current folder, then each argument, each ended by a NUL byte.
bool hand_over(const std::string& name, int argc, char** argv) {
  GSocketClient* client = g_socket_client_new();
  GSocketAddress* address = address_for(name);
  GSocketConnection* conn =
      g_socket_client_connect(client, G_SOCKET_CONNECTABLE(address), nullptr, nullptr);
  g_object_unref(address);
  g_object_unref(client);
  if (!conn) return false;
  if (!peer_is_this_user(conn)) {
    g_io_stream_close(G_IO_STREAM(conn), nullptr, nullptr);
    g_object_unref(conn);
    return false;
  }
  std::string message;
  std::error_code ec;
  message += std::filesystem::current_path(ec).string();
  message.push_back('\0');
  for (int i = 0; i < argc; ++i) {
    message += argv[i];
    message.push_back('\0');
  }
  GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(conn));
  gsize written = 0;
  g_output_stream_write_all(out, message.data(), message.size(), &written, nullptr, nullptr);
  g_io_stream_close(G_IO_STREAM(conn), nullptr, nullptr);
  g_object_unref(conn);
  return true;
}
}  // namespace

struct SingleInstance::Impl {
  GSocketService* service = nullptr;
  SecondInstanceCallback on_second;
  // With HandOverContext::kOwnThread: the context, its loop and the thread that runs it.
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;

  static gboolean on_incoming(GSocketService*, GSocketConnection* conn, GObject*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (!peer_is_this_user(conn)) return TRUE;
    g_socket_set_timeout(g_socket_connection_get_socket(conn), kReadTimeoutSeconds);
    GInputStream* in = g_io_stream_get_input_stream(G_IO_STREAM(conn));
    std::string message(kMaxMessage, '\0');
    gsize got = 0;
    g_input_stream_read_all(in, message.data(), message.size(), &got, nullptr, nullptr);
    message.resize(got);
    std::vector<std::string> parts;
    std::size_t pos = 0;
    while (pos < message.size()) {
      std::size_t end = message.find('\0', pos);
      if (end == std::string::npos) end = message.size();
      parts.emplace_back(message.substr(pos, end - pos));
      pos = end + 1;
    }
    std::string cwd = parts.empty() ? std::string() : parts.front();
    if (!parts.empty()) parts.erase(parts.begin());
    if (self->on_second) self->on_second(std::move(parts), std::move(cwd));
    return TRUE;
  }
};

SingleInstance::SingleInstance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SingleInstance::~SingleInstance() {
  if (impl_ && impl_->loop) {
    // Quit from inside the loop: a quit that came before the thread entered it would be lost.
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        impl_->loop, nullptr);
    g_source_attach(quit, impl_->context);
    g_source_unref(quit);
    if (impl_->thread.joinable()) impl_->thread.join();
  }
  if (impl_ && impl_->service) {
    g_socket_service_stop(impl_->service);
    g_socket_listener_close(G_SOCKET_LISTENER(impl_->service));
    g_object_unref(impl_->service);
  }
  if (impl_ && impl_->loop) g_main_loop_unref(impl_->loop);
  if (impl_ && impl_->context) g_main_context_unref(impl_->context);
}

std::unique_ptr<SingleInstance> SingleInstance::acquire(const std::string& name, int argc,
                                                        char** argv,
                                                        SecondInstanceCallback on_second,
                                                        HandOverContext where) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (hand_over(name, argc, argv)) return nullptr;
    auto impl = std::make_unique<Impl>();
    impl->on_second = std::move(on_second);
    // The service accepts on the thread-default context of the moment it starts listening.
    if (where == HandOverContext::kOwnThread) {
      impl->context = g_main_context_new();
      g_main_context_push_thread_default(impl->context);
    }
    impl->service = g_socket_service_new();
    g_signal_connect(impl->service, "incoming", G_CALLBACK(Impl::on_incoming), impl.get());
    GSocketAddress* address = address_for(name);
    gboolean ok = g_socket_listener_add_address(G_SOCKET_LISTENER(impl->service), address,
                                                G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT,
                                                nullptr, nullptr, nullptr);
    g_object_unref(address);
    if (ok) g_socket_service_start(impl->service);
    if (impl->context) g_main_context_pop_thread_default(impl->context);
    if (ok) {
      if (impl->context) {
        impl->loop = g_main_loop_new(impl->context, FALSE);
        impl->thread = std::thread([loop = impl->loop] { g_main_loop_run(loop); });
      }
      return std::unique_ptr<SingleInstance>(new SingleInstance(std::move(impl)));
    }
    // Another process took the name between our attempts: hand over to it.
    on_second = std::move(impl->on_second);
    g_object_unref(impl->service);
    impl->service = nullptr;
    if (impl->context) g_main_context_unref(impl->context);
  }
  // Neither listening nor handing over worked: run without the single-instance guard.
  auto impl = std::make_unique<Impl>();
  return std::unique_ptr<SingleInstance>(new SingleInstance(std::move(impl)));
}

}  // namespace pelquora::app::shell
