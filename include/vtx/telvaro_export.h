/* TELVARO_API marks what the telvaro library exports; everything else is hidden.
 *
 * Shared library (the default): the library's own sources are compiled with
 * TELVARO_BUILDING defined, everything that uses the library without it. On Windows
 * that gives dllexport and dllimport; on ELF platforms default visibility under
 * -fvisibility=hidden. Static use (the test builds): define TELVARO_STATIC in the users. */
#pragma once

#if defined(TELVARO_STATIC)
#define TELVARO_API
#elif defined(_WIN32) || defined(__CYGWIN__)
#if defined(TELVARO_BUILDING)
#define TELVARO_API __declspec(dllexport)
#else
#define TELVARO_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define TELVARO_API __attribute__((visibility("default")))
#else
#define TELVARO_API
#endif
