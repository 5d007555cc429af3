window.DECK_HIDDEN = [];
