// A fixture with a Conveyor object whose events go to a recorder, and no
// error object left over from before. At the end the recorder is
// disconnected, the object released, and nobody may still hold the
// recorder. Fixtures that check more do it before calling TearDown here.
#pragma once

#include <gtest/gtest.h>

#include "conveyor.h"
#include "event_recorder.h"

namespace molvane_test {

class ConveyorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        obj = new CConveyorObj();
        obj->AddRef();
        rec.Advise(obj->Events());
        SetErrorInfo(0, nullptr);
    }
    void TearDown() override
    {
        EXPECT_EQ(rec.Unadvise(), S_OK);
        obj->Release();
        EXPECT_EQ(rec.refs(), 0);
    }

    CConveyorObj* obj = nullptr;
    EventRecorder rec;
};

}  // namespace molvane_test
