// The one place that includes the Windows headers. Code above the platform layer includes
// internal headers that never name a Windows type.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#include <windows.h>
// The IP helper needs the socket headers before it; it brings netioapi.h along.
#include <iphlpapi.h>
#include <netioapi.h>
