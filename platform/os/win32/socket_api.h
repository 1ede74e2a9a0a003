#pragma once
// The system's socket declarations, for the sources shared by every system.
#include <winsock2.h>
#include <ws2tcpip.h>
