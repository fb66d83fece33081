#pragma once

// Kept by the entry function for the program's whole run. It has no
// behaviour here: Qt 6 composes dead keys itself on Linux (through
// xkbcommon and the input method), so there is nothing left to correct.
class CFixDeadkeysOnLinux
{
public:
    CFixDeadkeysOnLinux() = default;
    virtual ~CFixDeadkeysOnLinux();
};
