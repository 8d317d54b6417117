#include "conveyor.h"
#include "error.h"
#include "operations.h"

void UploadBody(CConveyorObj&, BSTR, BSTR, BSTR, BSTR, int*, OperationHandles&)
{
    throw CMyException(u"UploadFile is not available in this build.");
}
