// LinkFunctions bound to the comm linked into this process (Kestrel::comm_core), for tests that
// run the link and the job over a SimBus without loading a library. Needs the link/wired
// include path (Kestrel::wired or whichever target provides LinkFunctions.h).
#pragma once

#include "comm/comm.h"
#include "kestrel/link/LinkFunctions.h"

namespace kestrel::sim {

inline LinkFunctions InProcessLink() {
    LinkFunctions link;
    link.OpenIndex = &::OpenIndex;
    link.Close = &::Close;
    link.SetSndTimeOut = &::SetSndTimeOut;
    link.SetRcvTimeOut = &::SetRcvTimeOut;
    link.SndData = &::SndData;
    link.RcvData = &::RcvData;
    link.SetRep = &::SetRep;
    link.GetRep = &::GetRep;
    link.GetErrorCode = &::GetErrorCode;
    return link;
}

} // namespace kestrel::sim
