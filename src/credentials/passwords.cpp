#include "transfer/error.h"
#include "transfer/operations.h"

void StorePasswordBody(BSTR, BSTR, BSTR, OperationHandles&)
{
    throw CMyException(u"StorePassword is not available in this build.");
}

void RetrievePasswordBody(BSTR, BSTR, BSTR*, OperationHandles&)
{
    throw CMyException(u"RetrievePassword is not available in this build.");
}
