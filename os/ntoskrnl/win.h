// The one place that includes the Windows headers. Code above the platform layer includes
// internal headers that never name a Windows type.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#include <windows.h>
