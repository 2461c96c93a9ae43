// TCP helpers on 127.0.0.1, against real sockets.
#include "platform/net.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/tools.h"
#include "support/sockets.h"

namespace {

// Port 7860 starts free: bindable, and connecting fails because nothing listens.
TEST(Net, LiveListenerBlocksBindAndAcceptsConnections) {
  EXPECT_TRUE(platform::can_bind_loopback(7860));
  EXPECT_FALSE(platform::can_connect_loopback(7860));
  {
    auto listener = platform::TcpListener::bind_loopback(7860);
    ASSERT_TRUE(listener) << listener.error();
    EXPECT_EQ(listener->port(), 7860);
    EXPECT_FALSE(platform::can_bind_loopback(7860));
    EXPECT_TRUE(platform::can_connect_loopback(7860));

    auto second = platform::TcpListener::bind_loopback(7860);
    ASSERT_FALSE(second);
    // A second bind on the held port fails with the system's text for error number 98.
    EXPECT_EQ(second.error(), "Address already in use (os error 98)");

    // The moved-to listener now holds the socket, so the port stays taken until this scope ends
    // and closes it.
    platform::TcpListener moved = std::move(listener.value());
    EXPECT_FALSE(platform::can_bind_loopback(7860));
  }
  EXPECT_TRUE(platform::can_bind_loopback(7860));
  EXPECT_FALSE(platform::can_connect_loopback(7860));
}

TEST(Net, ListenerOnAllAddressesBlocksLoopbackBind) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero-filling leaves sin_addr at INADDR_ANY, so this socket binds every address, and a loopback
  // bind on the same port then conflicts with it.
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(7861);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  EXPECT_FALSE(platform::can_bind_loopback(7861));
  ::close(fd);
  EXPECT_TRUE(platform::can_bind_loopback(7861));
}

TEST(Net, PortInTimeWaitCountsAsBindable) {
  {
    auto listener = platform::TcpListener::bind_loopback(7862);
    ASSERT_TRUE(listener);
    int client = testing_support::connect_loopback(7862);
    ASSERT_GE(client, 0);
    int served = ::accept(listener->fd(), nullptr, nullptr);
    ASSERT_GE(served, 0);
    // The server side closes first, so its end of the port stays in TIME_WAIT.
    ::close(served);
    char byte;
    // A read of 0 bytes is end of file: the server's close has reached the client before the
    // client closes too.
    EXPECT_EQ(::read(client, &byte, 1), 0);
    ::close(client);
  }
  platform::ToolCommand netstat{"netstat", {"-ano", "-p", "tcp"}};
  netstat.stdout_mode = platform::Stdio::Pipe;
  auto table = platform::run_tool(netstat);
  ASSERT_TRUE(table);
  EXPECT_NE(table->out.find("127.0.0.1:7862         127.0.0.1:"), std::string::npos) << table->out;
  EXPECT_NE(table->out.find("TIME_WAIT       0\r\n"), std::string::npos) << table->out;

  // A port left only in TIME_WAIT counts as bindable, yet nothing accepts connections on it.
  EXPECT_TRUE(platform::can_bind_loopback(7862));
  EXPECT_FALSE(platform::can_connect_loopback(7862));
}

TEST(Net, ListenerThatNeverAcceptsCountsAsHeldWithoutBlocking) {
  testing_support::FullListener full(7863);
  ASSERT_TRUE(full.ready());
  // Its queue is full, so the kernel drops our handshake: the connect neither succeeds nor fails.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(platform::can_connect_loopback(7863));
  EXPECT_FALSE(platform::can_bind_loopback(7863));
}

TEST(Net, SystemAssignedPort) {
  // The port comes back nonzero and still bindable, so nothing keeps holding it afterwards.
  auto port = platform::assign_loopback_port();
  ASSERT_TRUE(port);
  EXPECT_NE(*port, 0);
  EXPECT_TRUE(platform::can_bind_loopback(*port));

  // Binding port 0 lets the system choose, and port() reports the port actually bound.
  auto listener = platform::TcpListener::bind_loopback(0);
  ASSERT_TRUE(listener);
  EXPECT_NE(listener->port(), 0);
  EXPECT_TRUE(platform::can_connect_loopback(listener->port()));
}

}  // namespace
