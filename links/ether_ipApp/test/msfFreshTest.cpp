// Before the first message the ring does not exist: dump and clear do nothing.
#include "eipTestUtil.h"

TEST(MemStringFileFresh, DumpAndClearBeforeFirstMessage)
{
    msfClear();
    char *buf = nullptr;
    size_t n = 0;
    FILE *f = open_memstream(&buf, &n);
    msfDump(f);
    fclose(f);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(msfBuffer, nullptr);
    free(buf);
}
