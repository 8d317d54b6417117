#include "conveyor.h"
#include "error.h"
#include "operations.h"

void VerbRequestBody(CConveyorObj&, BSTR, BSTR, BSTR, const WCHAR*, int*, OperationHandles&)
{
    throw CMyException(u"Delete and CreateFolder are not available in this build.");
}
