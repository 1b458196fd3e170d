/*
 * resource.h - identifiers of Flashwright's resources (flashwright.rc) and of
 * the controls in its two dialogs. Read by the resource compiler and by the
 * program, so it holds plain #defines only.
 */
#ifndef FLASHWRIGHT_RESOURCE_H
#define FLASHWRIGHT_RESOURCE_H

/* Dialog templates (resource type RT_DIALOG) */
#define IDD_MAIN 101     /* main dialog, six buttons */
#define IDD_PROGRESS 102 /* progress dialog of an image update */

/* Icon group (resource type RT_GROUP_ICON): 32x32 and 16x16, 16 colours */
#define IDI_FLASHWRIGHT 102

/* Main dialog (IDD_MAIN) buttons */
#define IDC_CLEAR_REGISTRY 1000
#define IDC_SAVE_REGISTRY 1001
#define IDC_UPDATE_IMAGE 1002
#define IDC_COLDBOOT 1003
#define IDC_BSP_VERSION 1004
#define IDC_WARMBOOT 1005

/* Progress dialog (IDD_PROGRESS) controls; its Abort button is IDCANCEL (2) */
#define IDC_ABORT 2
#define IDC_SECTION_BAR 1002  /* progress bar: the erase, then the record being written */
#define IDC_IMAGE_BAR 1003    /* progress bar: the whole image */
#define IDC_SECTION_TEXT 1004 /* static text above the section bar */
#define IDC_IMAGE_TEXT 1005   /* static text above the image bar */

#endif /* FLASHWRIGHT_RESOURCE_H */
