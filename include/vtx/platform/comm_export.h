// COMM_API marks what the comm library exports: its classes, the platform classes a
// host uses (application object, profile stores, window stand-ins) and the few
// platform services that telvaro calls. Everything else in the library is hidden.
//
// Shared library (the default): the library's own sources are compiled with
// COMM_BUILDING defined, everything that uses the library without it. On Windows that
// gives dllexport and dllimport; on ELF platforms default visibility under
// -fvisibility=hidden. Static use (the test builds): define COMM_STATIC in the users.
#pragma once

#if defined(COMM_STATIC)
#define COMM_API
#elif defined(_WIN32) || defined(__CYGWIN__)
#if defined(COMM_BUILDING)
#define COMM_API __declspec(dllexport)
#else
#define COMM_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define COMM_API __attribute__((visibility("default")))
#else
#define COMM_API
#endif
