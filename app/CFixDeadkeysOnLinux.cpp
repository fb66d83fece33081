/*
 * Defines the class's virtual destructor out of line; it does nothing.
 */
#include "CFixDeadkeysOnLinux.h"

CFixDeadkeysOnLinux::~CFixDeadkeysOnLinux() = default;
