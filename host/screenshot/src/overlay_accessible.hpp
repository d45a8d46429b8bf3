#pragma once
// The overlay's window as a screen reader finds it: named by its hint, and,
// while the toolbar shows, its buttons as named push buttons that press as
// a click does.
namespace tarnuvo::screenshot {

class OverlayWindow;

// Makes Qt ask this module for the overlay windows' accessible interfaces;
// once per process, before the first window shows.
void InstallOverlayAccessibility();
// Tells assistive tools that the window's children changed (the toolbar
// came or went).
void NotifyToolbarShown(OverlayWindow& window);

}  // namespace tarnuvo::screenshot
