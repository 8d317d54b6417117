#include "conveyor.h"
#include "error.h"
#include "operations.h"

void FtpBody(CConveyorObj&, FtpOperation, BSTR, BSTR, BSTR, BSTR, OperationHandles&)
{
    throw CMyException(u"The FTP operations are not available in this build.");
}
