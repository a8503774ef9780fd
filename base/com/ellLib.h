/* Doubly linked lists with the node embedded in the caller's structure. */
#ifndef INC_ellLib_H
#define INC_ellLib_H

#include <stdlib.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ELLNODE {
    struct ELLNODE *next;
    struct ELLNODE *previous;
} ELLNODE;

#define ELLNODE_INIT {NULL, NULL}

/* node.next is the first node, node.previous the last. */
typedef struct ELLLIST {
    ELLNODE node;
    int count;
} ELLLIST;

#define ELLLIST_INIT {ELLNODE_INIT, 0}

typedef void (*FREEFUNC)(void *);
typedef int (*pListCmp)(const ELLNODE *a, const ELLNODE *b);

#define ellInit(PLIST) \
    do { (PLIST)->node.next = (PLIST)->node.previous = NULL; (PLIST)->count = 0; } while (0)
#define ellCount(PLIST)    ((PLIST)->count)
#define ellFirst(PLIST)    ((PLIST)->node.next)
#define ellLast(PLIST)     ((PLIST)->node.previous)
#define ellNext(PNODE)     ((PNODE)->next)
#define ellPrevious(PNODE) ((PNODE)->previous)

/* Append a node at the end. */
void ellAdd(ELLLIST *pList, ELLNODE *pNode);
/* Move every node of pAddList to the end of pDstList; pAddList is left empty. */
void ellConcat(ELLLIST *pDstList, ELLLIST *pAddList);
/* Unlink a node that is on the list. */
void ellDelete(ELLLIST *pList, ELLNODE *pNode);
/* Move the run pStartNode..pEndNode (inclusive) to the end of pDstList. */
void ellExtract(ELLLIST *pSrcList, ELLNODE *pStartNode, ELLNODE *pEndNode, ELLLIST *pDstList);
/* Remove and return the first node, NULL when empty. */
ELLNODE *ellGet(ELLLIST *pList);
/* Remove and return the last node, NULL when empty. */
ELLNODE *ellPop(ELLLIST *pList);
/* Insert pNode after pPrev; pPrev NULL inserts at the front. */
void ellInsert(ELLLIST *pList, ELLNODE *pPrev, ELLNODE *pNode);
/* The node at 1-based position nodeNum, NULL when out of range. */
ELLNODE *ellNth(ELLLIST *pList, int nodeNum);
/* The node nStep places after (negative: before) pNode, NULL when off the list. */
ELLNODE *ellNStep(ELLNODE *pNode, int nStep);
/* 1-based position of pNode, -1 when it is not on the list. */
int ellFind(ELLLIST *pList, ELLNODE *pNode);
/* Stable sort in ascending order of pListCmp. */
void ellSortStable(ELLLIST *pList, pListCmp cmp);
/* Free every node with free() and empty the list. */
void ellFree(ELLLIST *pList);
/* Free every node with freeFunc and empty the list. */
void ellFree2(ELLLIST *pList, FREEFUNC freeFunc);
/* Check the links and the count; each fault is reported with errlogPrintf.
   Returns the number of faults found. */
int ellVerify(ELLLIST *pList);

#ifdef __cplusplus
}
#endif

#endif
