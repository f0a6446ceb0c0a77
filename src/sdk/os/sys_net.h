#pragma once

// The systems' socket headers, told apart here once, for the code in this
// folder that uses only what both systems share (getaddrinfo, inet_pton,
// sockaddr_in) and is therefore written once.
#ifdef _WIN32
#include <winsock2.h>
// After winsock2.h, which it needs.
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif
