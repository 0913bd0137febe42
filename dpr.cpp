/*
 * Prints the primary screen's device pixel ratio and logical dots per inch.
 */
#include <QGuiApplication>
#include <QScreen>
#include <cstdio>
int main(int c, char** v){ QGuiApplication a(c,v); auto*s=a.primaryScreen(); printf("dpr %g ldpi %g\n", s->devicePixelRatio(), s->logicalDotsPerInch()); }
