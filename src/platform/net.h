// Sockets for the communication layer, the manager sessions and the tests.
// Socket numbers are 32-bit, -1 for none. Addresses are IPv4 in host byte
// order and ports plain numbers unless a name says otherwise.
#pragma once

#include <cstdint>

namespace plat {

constexpr int32_t kNoSocket = -1;

// Starts the system's socket layer (Winsock 2.2 on Windows); 1 on success.
// Every success is paired with one NetCleanup.
int NetStartup();
void NetCleanup();

// The calling thread's last socket error.
uint32_t SocketErrorCode();

// The text of a socket error, as SystemMessage gives it (length, or -1 when
// there is none); systems without their own texts for socket errors get
// English ones for the common codes.
int SocketErrorText(uint32_t code, char* out, unsigned size);

// A UDP socket bound to port on every interface (0: a free port), in
// non-blocking mode. -1 on failure.
int32_t UdpOpen(uint16_t port);

// A UDP socket bound to port on every IPv6 address (0: a free port), in
// non-blocking mode, that takes IPv4 datagrams too unless v6Only. -1 on
// failure, as where the system has no IPv6.
int32_t Udp6Open(uint16_t port, bool v6Only);

// A TCP socket listening on port on every interface (0: a free port), in
// non-blocking mode. A restarted server binds at once; a port in use by a
// listener fails. -1 on failure.
int32_t TcpListen(uint16_t port);

// A waiting connection of a listener, in blocking mode, with the peer's
// address and port. -1 when none waits or on error.
int32_t TcpAccept(int32_t listener, uint32_t* address, uint16_t* port);

// A blocking TCP connection to address:port. -1 on failure.
int32_t TcpConnect(uint32_t address, uint16_t port);

// The local port a socket is bound to, IPv4 or IPv6; 0 on failure.
uint16_t LocalPort(int32_t socket);

// recv and send with flags 0: bytes moved, 0 when the peer has closed (receive
// only), below 0 on error. A send to a closed peer never raises a signal.
int SocketReceive(int32_t socket, void* buffer, int length);
int SocketSend(int32_t socket, const void* data, int length);
// Every byte onto the socket: 1, or 0 when a send fails or moves nothing.
int SocketSendAll(int32_t socket, const void* data, int length);

// Sets the socket's send and receive buffer sizes in bytes; 0 leaves one as
// it is. A listener passes its sizes on to the connections it accepts. 1 on
// success.
int SetSocketBuffers(int32_t socket, int sendBytes, int receiveBytes);

// What a datagram endpoint that bursts of many senders reach asks for.
constexpr int kBurstReceiveBytes = 4 << 20;

// Raises the socket's receive buffer to about bytes: past the system's
// limit where the process may (Linux: SO_RCVBUFFORCE, as root), else as far
// as the limit allows. The size the socket has afterwards, as
// ReceiveBufferBytes gives it.
int GrowReceiveBuffer(int32_t socket, int bytes);

// The socket's receive buffer in bytes as the system reports it (Linux
// counts its bookkeeping in: twice what was asked for); 0 when unknown.
int ReceiveBufferBytes(int32_t socket);

// A send on the socket fails (below 0) once it has waited timeoutMs for room
// instead of waiting for good. 1 on success.
int SetSendTimeout(int32_t socket, int timeoutMs);

// Results of the datagram calls on a non-blocking socket with nothing to do.
constexpr int kWouldBlock = -2;

// One datagram with its sender: the bytes stored (a longer datagram is cut to
// length), kWouldBlock when none waits, -1 on error.
int DatagramReceive(int32_t socket, void* buffer, int length,
                    uint32_t* address, uint16_t* port);
// Bytes sent, kWouldBlock when the send buffer is full, -1 on error.
int DatagramSend(int32_t socket, const void* data, int length,
                 uint32_t address, uint16_t port);

// Ends both directions of a connection, so that a receive blocked in it on
// another thread returns.
void SocketShutdown(int32_t socket);
void SocketClose(int32_t socket);

// A signal that the waits below watch beside their socket. Once raised it
// stays raised until closed.
struct WakeSignal {
  int32_t readEnd = kNoSocket;
  int32_t writeEnd = kNoSocket;
};
int WakeOpen(WakeSignal& wake);  // 1 on success
void WakeRaise(const WakeSignal& wake);
void WakeClose(WakeSignal& wake);

enum WaitResult { kWaitError = -1, kWaitTimeout = 0, kWaitReady = 1, kWaitWoken = 2 };
// Waits until the socket can be read (or written), the wake signal (may be
// null) is raised, or timeoutMs have passed (-1: no limit). A raised signal
// wins over a ready socket.
int WaitReadable(int32_t socket, const WakeSignal* wake, int timeoutMs);
int WaitWritable(int32_t socket, const WakeSignal* wake, int timeoutMs);

// The IPv4 address of a host name or dotted address, in network byte order.
// 1 on success.
int ResolveHostName(const char* name, uint32_t* networkOrder);

// Dotted decimal text of an address; out holds at least 16 bytes.
void DottedAddress(uint32_t address, char* out);

uint32_t HostToNetwork32(uint32_t value);
uint32_t NetworkToHost32(uint32_t value);
uint16_t HostToNetwork16(uint16_t value);
uint16_t NetworkToHost16(uint16_t value);

// A port that is free for UDP and TCP at once, as a server binds both; 0 when
// none was found. Tests and the tools pick their ports with it.
uint16_t FreeServerPort();

}  // namespace plat
