// Placeholder so the inspection library has a translation unit until its first source lands.
