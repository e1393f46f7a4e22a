#include "app/shell/single_instance.h"

#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <unistd.h>

#include <filesystem>

namespace pelquora::app::shell {

namespace {
constexpr gsize kMaxMessage = 64 * 1024;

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

  static gboolean on_incoming(GSocketService*, GSocketConnection* conn, GObject*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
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
  if (impl_ && impl_->service) {
    g_socket_service_stop(impl_->service);
    g_socket_listener_close(G_SOCKET_LISTENER(impl_->service));
    g_object_unref(impl_->service);
  }
}

std::unique_ptr<SingleInstance> SingleInstance::acquire(const std::string& name, int argc,
                                                        char** argv,
                                                        SecondInstanceCallback on_second) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (hand_over(name, argc, argv)) return nullptr;
    auto impl = std::make_unique<Impl>();
    impl->on_second = std::move(on_second);
    impl->service = g_socket_service_new();
    GSocketAddress* address = address_for(name);
    gboolean ok = g_socket_listener_add_address(G_SOCKET_LISTENER(impl->service), address,
                                                G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT,
                                                nullptr, nullptr, nullptr);
    g_object_unref(address);
    if (ok) {
      g_signal_connect(impl->service, "incoming", G_CALLBACK(Impl::on_incoming), impl.get());
      g_socket_service_start(impl->service);
      return std::unique_ptr<SingleInstance>(new SingleInstance(std::move(impl)));
    }
    // Another process took the name between our attempts: hand over to it.
    on_second = std::move(impl->on_second);
    g_object_unref(impl->service);
    impl->service = nullptr;
  }
  // Neither listening nor handing over worked: run without the single-instance guard.
  auto impl = std::make_unique<Impl>();
  return std::unique_ptr<SingleInstance>(new SingleInstance(std::move(impl)));
}

}  // namespace pelquora::app::shell
