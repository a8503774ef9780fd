// Doubly linked lists. Nodes belong to the caller; the list only links them.
#include "ellLib.h"

#include <algorithm>
#include <vector>

#include "errlog.h"

extern "C" {

void ellAdd(ELLLIST *pList, ELLNODE *pNode)
{
    // The new node is the last, so it has no successor; its predecessor is the old last node,
    // which is NULL when the list was empty.
    pNode->next = nullptr;
    pNode->previous = pList->node.previous;
    // An empty list has no old last node to link from, so the head's first pointer takes the node
    // instead.
    if (pList->count)
        pList->node.previous->next = pNode;
    else
        pList->node.next = pNode;
    pList->node.previous = pNode;
    pList->count++;
}

void ellConcat(ELLLIST *pDstList, ELLLIST *pAddList)
{
    // Adding a list to itself or adding an empty list changes nothing; returning here also keeps
    // pAddList's NULL first pointer from being followed.
    if (pAddList == pDstList || pAddList->count == 0)
        return;
    // An empty destination simply takes the added run's first node; otherwise the two lists are
    // joined in both directions below.
    if (pDstList->count == 0) {
        pDstList->node.next = pAddList->node.next;
    } else {
        pDstList->node.previous->next = pAddList->node.next;
        pAddList->node.next->previous = pDstList->node.previous;
    }
    pDstList->node.previous = pAddList->node.previous;
    pDstList->count += pAddList->count;
    // pAddList is reset so its head no longer points at nodes that now belong to pDstList.
    ellInit(pAddList);
}

// The list head stands in for the missing neighbour at either end: if pNode is last, the head's
// last pointer moves back to pNode's predecessor, otherwise pNode's successor takes that
// predecessor as its back link.
void ellDelete(ELLLIST *pList, ELLNODE *pNode)
{
    if (pList->node.previous == pNode)
        pList->node.previous = pNode->previous;
    else
        pNode->next->previous = pNode->previous;
    // The same choice at the front: if pNode is first, the head's first pointer advances,
    // otherwise the predecessor's forward link skips pNode.
    if (pList->node.next == pNode)
        pList->node.next = pNode->next;
    else
        pNode->previous->next = pNode->next;
    // The removed node's links are cleared so it holds no pointers into the list it has left.
    pNode->next = pNode->previous = nullptr;
    pList->count--;
}

void ellExtract(ELLLIST *pSrcList, ELLNODE *pStartNode, ELLNODE *pEndNode, ELLLIST *pDstList)
{
    // n counts the run inclusively by following next from pStartNode to pEndNode: a run from
    // position 2 to position 4 gives 3.
    int n = 1;
    for (ELLNODE *p = pStartNode; p != pEndNode; p = p->next)
        n++;

    // Unlink the run from the source.
    if (pStartNode->previous)
        pStartNode->previous->next = pEndNode->next;
    else
        pSrcList->node.next = pEndNode->next;
    if (pEndNode->next)
        pEndNode->next->previous = pStartNode->previous;
    else
        pSrcList->node.previous = pStartNode->previous;
    // The source count drops by the run length counted above, e.g. a list of 6 losing positions 2
    // to 4 keeps 3.
    pSrcList->count -= n;

    // Append it to the destination.
    pStartNode->previous = pDstList->node.previous;
    // pEndNode becomes the destination's last node, so its forward link is cleared.
    pEndNode->next = nullptr;
    if (pDstList->count)
        pDstList->node.previous->next = pStartNode;
    else
        pDstList->node.next = pStartNode;
    pDstList->node.previous = pEndNode;
    pDstList->count += n;
}

ELLNODE *ellGet(ELLLIST *pList)
{
    // On an empty list node.next is NULL, so nothing is deleted and NULL is returned.
    ELLNODE *p = pList->node.next;
    if (p)
        ellDelete(pList, p);
    return p;
}

ELLNODE *ellPop(ELLLIST *pList)
{
    ELLNODE *p = pList->node.previous;
    if (p)
        ellDelete(pList, p);
    return p;
}

void ellInsert(ELLLIST *pList, ELLNODE *pPrev, ELLNODE *pNode)
{
    // Inserting after pPrev or at the front differ only in which pointer held the old successor.
    if (pPrev) {
        pNode->previous = pPrev;
        pNode->next = pPrev->next;
        pPrev->next = pNode;
    } else {
        pNode->previous = nullptr;
        pNode->next = pList->node.next;
        pList->node.next = pNode;
    }
    // A node with no successor is the new last node, so the head's last pointer is updated.
    if (pNode->next)
        pNode->next->previous = pNode;
    else
        pList->node.previous = pNode;
    pList->count++;
}

ELLNODE *ellNth(ELLLIST *pList, int nodeNum)
{
    if (nodeNum < 1 || nodeNum > pList->count)
        return nullptr;
    // Walk from whichever end is nearer.
    if (nodeNum > pList->count / 2) {
        ELLNODE *p = pList->node.previous;
        for (int i = pList->count; i > nodeNum; i--)
            p = p->previous;
        return p;
    }
    ELLNODE *p = pList->node.next;
    for (int i = 1; i < nodeNum; i++)
        p = p->next;
    return p;
}

ELLNODE *ellNStep(ELLNODE *pNode, int nStep)
{
    // At most one of the two loops runs; stepping past either end yields NULL, and nStep 0 returns
    // pNode itself.
    while (pNode && nStep > 0) {
        pNode = pNode->next;
        nStep--;
    }
    while (pNode && nStep < 0) {
        pNode = pNode->previous;
        nStep++;
    }
    return pNode;
}

int ellFind(ELLLIST *pList, ELLNODE *pNode)
{
    int n = 1;
    // A linear walk from the front, so the cost grows with the node's position.
    for (ELLNODE *p = pList->node.next; p; p = p->next, n++)
        if (p == pNode)
            return n;
    return -1;
}

void ellSortStable(ELLLIST *pList, pListCmp cmp)
{
    if (pList->count < 2)
        return;
    std::vector<ELLNODE *> nodes;
    nodes.reserve(pList->count);
    for (ELLNODE *p = pList->node.next; p; p = p->next)
        nodes.push_back(p);
    // Bottom-up merge sort keeps equal nodes in their original order.
    std::vector<ELLNODE *> tmp(nodes.size());
    // The run width doubles each pass: with 5 nodes, width 1 merges pairs, width 2 merges the
    // pairs into fours, width 4 merges the four with the last node, and width 8 ends the loop.
    for (size_t width = 1; width < nodes.size(); width *= 2) {
        for (size_t lo = 0; lo < nodes.size(); lo += 2 * width) {
            size_t mid = std::min(lo + width, nodes.size());
            size_t hi = std::min(lo + 2 * width, nodes.size());
            size_t a = lo, b = mid, o = lo;
            while (a < mid && b < hi)
                tmp[o++] = cmp(nodes[b], nodes[a]) < 0 ? nodes[b++] : nodes[a++];
            while (a < mid)
                tmp[o++] = nodes[a++];
            while (b < hi)
                tmp[o++] = nodes[b++];
        }
        // The merged pass becomes the input of the next pass.
        nodes.swap(tmp);
    }
    // ellAdd rewrites every link and the count, so the list is rebuilt in sorted order from an
    // empty head.
    ellInit(pList);
    for (ELLNODE *p : nodes)
        ellAdd(pList, p);
}

void ellFree2(ELLLIST *pList, FREEFUNC freeFunc)
{
    ELLNODE *p = pList->node.next;
    while (p) {
        // The successor is read before freeFunc runs because the node's memory may be released by
        // the call.
        ELLNODE *next = p->next;
        freeFunc(p);
        p = next;
    }
    // The head is reset so it does not point at freed nodes.
    ellInit(pList);
}

void ellFree(ELLLIST *pList)
{
    ellFree2(pList, free);
}

int ellVerify(ELLLIST *pList)
{
    if (!pList) {
        errlogPrintf("ellVerify: NULL list\n");
        return 1;
    }
    int faults = 0;
    int n = 0;
    ELLNODE *prev = nullptr;
    ELLNODE *p = pList->node.next;
    // A corrupt list may be circular: never walk further than the count allows plus one.
    while (p && n <= pList->count) {
        if (p->previous != prev) {
            errlogPrintf("ellVerify: list %p node %d has a wrong back link\n", (void *)pList, n + 1);
            faults++;
        }
        prev = p;
        p = p->next;
        n++;
    }
    if (p) {
        errlogPrintf("ellVerify: list %p has more nodes than its count %d\n", (void *)pList,
                     pList->count);
        faults++;
    } else if (n != pList->count) {
        errlogPrintf("ellVerify: list %p holds %d nodes but its count is %d\n", (void *)pList, n,
                     pList->count);
        faults++;
    }
    // The last node reached must be the one the head records as last; on an empty list both are
    // NULL.
    if (pList->node.previous != prev) {
        errlogPrintf("ellVerify: list %p has a wrong last-node link\n", (void *)pList);
        faults++;
    }
    // Zero means links and count agree.
    return faults;
}

} // extern "C"
