#include "conveyor.h"
#include "error.h"
#include "operations.h"

void DownloadBody(CConveyorObj&, BSTR, BSTR, BSTR, BSTR, int*, OperationHandles&)
{
    throw CMyException(u"DownloadFile is not available in this build.");
}
