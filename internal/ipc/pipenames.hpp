#pragma once
// Default pipe names shared by corvane connect (the broker) and the local
// tools: both sides must compute the same text to find each other.

#include <string>

namespace corv::ipc {

// The pipe the local tools try when given no socket flag: $CORVANE_SOCKET,
// else "\\.\pipe\corvane-" + the user part.
std::string DefaultPath();
// The pipe connect serves for the local tools: $CORVANE_CONTROLLER_SOCKET,
// else "\\.\pipe\corvane-controller-" + the user part.
std::string ControllerPath();
// The user part of a pipe name, derived from $USERNAME.
std::string pipeNameUser();

}  // namespace corv::ipc
