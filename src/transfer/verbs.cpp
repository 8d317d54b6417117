// Delete and CreateFolder: one bodiless request with the given verb; the
// status is the result, and only 200 counts as complete.
#include "conveyor.h"
#include "error.h"
#include "operations.h"
#include "session.h"

void VerbRequestBody(CConveyorObj& obj, BSTR url, BSTR userName, BSTR password, const WCHAR* verb,
                     int* pRetVal, OperationHandles& h)
{
    const SplitUrl split = SplitTransferUrl(url);
    OpenHttpConnection(obj.Events(), split, userName, password, h);

    const int status = OpenAndSendRequest(split, verb, INTERNET_FLAG_NO_CACHE_WRITE, h);
    *pRetVal = status;
    if (status == 200) obj.Fire_OnProgress(cnvComplete, 0, 0);
    CloseInternetHandles(h);
}
