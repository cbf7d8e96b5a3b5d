// Placeholder so the evaluation library has a translation unit until its first source lands.
