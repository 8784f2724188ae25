// The invalid-argument exception; defined here so that its type is one across libraries.
#include <vtx/platform/afxexcept.h>

CInvalidArgException::~CInvalidArgException() = default;

const char* CInvalidArgException::what() const noexcept { return "invalid argument"; }

void AfxThrowInvalidArgException() { throw CInvalidArgException(); }
